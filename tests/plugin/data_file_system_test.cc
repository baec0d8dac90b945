// SPDX-License-Identifier: Apache-2.0
/*
 * The capture data file against a recording environment and a scripted
 * capture session: set-up on the first open, sharing, release on the last
 * close, the left-over state of failed opens, and the read.
 */
#include "plugin/capture_session.h"
#include "plugin/data_file_system.h"

#include "support/failing_allocator.h"
#include "support/log_recorder.h"
#include "support/recording_env.h"
#include "support/scripted_capability.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using namespace Test;

using Lumetra::Data_file_system;
using Vfs::Open_result;
using Vfs::Read_result;
using Vfs::Vfs_handle;

namespace {

// 640 * 480 * 4 is 1228800 bytes, exactly the 1200K of RAM that DONATION names.
unsigned long const BUFFER_SIZE = 640 * 480 * 4;

/* the function numbers of the session's remote calls */
enum Function : unsigned long long {
    // The values come from the session's own Rpc types, so the handler's switch and the expected
    // call lists follow the interface when its numbering changes.
    BUFFER     = Capture::Session::Rpc_buffer::NUMBER,
    DATASPACE  = Capture::Session::Rpc_dataspace::NUMBER,
    CAPTURE_AT = Capture::Session::Rpc_capture_at::NUMBER,
};

// These strings are compared with the environment's journal character by character. Each one ends
// in a newline, so a test writes an expected sequence by joining them in order.
std::string const SESSION = "session Capture #0 label=\"screen-1\", ram_quota=36K, cap_quota=3, \n";
std::string const DONATION     = "upgrade #0 ram_quota=1200K, cap_quota=0\n";
// The upgrade expected after buffer answer 1; CAPS_UPGRADE is the one expected after answer 2.
std::string const RAM_UPGRADE  = "upgrade #0 ram_quota=8K, cap_quota=0\n";
std::string const CAPS_UPGRADE = "upgrade #0 ram_quota=0, cap_quota=2\n";
std::string const CLOSE        = "close #0\n";

/*
 * The far side of the session: `buffer` answers from a queue (0 when it is
 * empty), `dataspace` hands out the pixel buffer, and every `capture_at`
 * writes a new frame into the buffer: bytes "frame N" followed by N at
 * every byte of the rest.
 */
struct Fake_service
{
    // Has to stay the first member: members are initialised in declaration order, and `session`
    // refers to an object that `env` provides.
    Recording_env env{};
    Scripted_capability &session     = env.session_object();
    Tarnic::Native_capability pixels = Memory_dataspace::create(BUFFER_SIZE);
    // Answers for coming `buffer` calls, taken from the front. Tests queue only the refusals,
    // because the empty queue then grants the buffer.
    std::deque<unsigned> buffer_answers{};
    unsigned frames = 0;

    Fake_service()
    {
        // The handler keeps `this`, so the object must stay at its address for as long as the
        // session can be called.
        session.handler([this](Call const &call, Tarnic::Msgbuf_base &reply, unsigned long caps) {
            switch (call.function()) {
            case BUFFER: {
                unsigned answer = 0;
                if (!buffer_answers.empty()) {
                    answer = buffer_answers.front();
                    buffer_answers.pop_front();
                }
                return Scripted_capability::deliver(Reply::value(answer), reply, caps);
            }
            case DATASPACE:
                return Scripted_capability::deliver(Reply::capability(pixels), reply, caps);
            case CAPTURE_AT:
                // Counted before the write, so the first capture yields "frame 1" and `frames` is
                // the number of the frame now in the buffer.
                frames++;
                Memory_dataspace::of(pixels).write(0, frame(frames, BUFFER_SIZE));
                return Scripted_capability::deliver(Reply::bytes(std::vector<char>(48)), reply,
                                                    caps);
            }
            // Function numbers other than these three get -1 instead of a delivered reply.
            return -1L;
        });
    }

    static std::string frame(unsigned n, unsigned long size)
    {
        // Builds the text and pads it to `size` with the byte value n: frame(1, 10) is "frame 1"
        // followed by three bytes of value 1. A size below the text length cuts the text, and the
        // padding byte repeats after 256 frames while the text still differs.
        std::string text = "frame " + std::to_string(n);
        text.resize(size, static_cast<char>(n));
        return text;
    }

    std::vector<unsigned long long> functions() const { return session.functions(); }
    unsigned long calls_of(unsigned long long function) const
    {
        unsigned long n = 0;
        // The comparison adds 0 or 1. The count covers all calls in the recorded list, so tests
        // with several opens compare a value taken before with one taken after.
        for (unsigned long long f : functions()) n += f == function;
        return n;
    }
};

// Members are destroyed in reverse order, so `fs` goes first and can still close its session
// through `service.env`. Anything that `fs` works with has to be declared above it.
struct Data_file_system_test : testing::Test
{
    Fake_service service{};
    Log_recorder log{};
    Tarnic::String<64> label{"screen-1"};
    Tarnic::String<64> name{"capture"};
    Failing_allocator alloc{};
    // Held by pointer so that a test can destroy the file system early, or replace it, while
    // environment and allocator live on.
    std::unique_ptr<Data_file_system> fs{
        std::make_unique<Data_file_system>(service.env, label, name)};

    // Opens the one file for tests in which this has to work. The check is not fatal: after a
    // failed open the caller gets the null pointer, so a test that dereferences the handle at once
    // asserts on it first.
    Vfs_handle *open(unsigned mode = 0)
    {
        Vfs_handle *handle = nullptr;
        EXPECT_EQ(fs->open("/capture", mode, &handle, alloc), Open_result::OK);
        return handle;
    }

    std::string journal() const { return service.env.journal(); }

    unsigned long attaches() { return service.env.platform_rm().attaches().size(); }
    unsigned long detaches() { return service.env.platform_rm().detaches().size(); }

    // The state before the first open and after the last close. Directory handles don't show up in
    // the count, so an open directory is compatible with idle.
    void expect_idle()
    {
        EXPECT_EQ(fs->handle_count(), 0u);
        EXPECT_FALSE(fs->holds_session());
        EXPECT_FALSE(fs->holds_buffer());
    }
};

} /* namespace */

TEST_F(Data_file_system_test, only_the_file_path_opens)
{
    struct Row
    {
        char const *path;
        Open_result result;
    };
    // The rows pin down that the name has to match in full, while the character before it is not
    // compared: "xcapture" opens just as "/capture" does, but "/capturex" and "/captur" are
    // refused.
    Row const rows[] = {
        {"/", Open_result::ERR_NO_ENTRY},
        {"", Open_result::ERR_NO_ENTRY},
        {"/captur", Open_result::ERR_NO_ENTRY},
        {"/capturex", Open_result::ERR_NO_ENTRY},
        {"/capture/x", Open_result::ERR_NO_ENTRY},
        {"/.capture", Open_result::ERR_NO_ENTRY},
        {"/capture", Open_result::OK},
        {"xcapture", Open_result::OK},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.path);
        Vfs_handle *handle = nullptr;
        EXPECT_EQ(fs->open(row.path, 0, &handle, alloc), row.result);
        if (row.result != Open_result::OK) {
            EXPECT_EQ(handle, nullptr);
            // A refused path must be turned away before a session is requested, otherwise each
            // failed lookup would leave a line here.
            EXPECT_EQ(journal(), "");
            continue;
        }
        fs->close(handle);
        // Empties the journal again, so that a refused row placed after an accepted one can still
        // expect "".
        service.env.clear_requests();
    }
    EXPECT_EQ(alloc.outstanding(), 0u);
}

TEST_F(Data_file_system_test, first_open_sets_up_one_session_and_one_buffer)
{
    // The mode is not interpreted at open; it has to come back unchanged from status_flags()
    // below.
    unsigned const mode = 2; /* read-write */
    Vfs_handle *handle  = open(mode);
    ASSERT_NE(handle, nullptr);

    EXPECT_EQ(journal(), SESSION + DONATION);
    // The order matters: the dataspace is asked for only once the buffer has been granted.
    EXPECT_EQ(service.functions(), (std::vector<unsigned long long>{BUFFER, DATASPACE}));
    EXPECT_EQ(attaches(), 1u);

    /* the buffer request names the area twice, with two zero words between */
    Call const buffer = service.session.calls()[0];
    // The arguments start at byte 8 of the message: two 4-byte values at 8 and 12, two 8-byte
    // words at 16 and 24, then two 4-byte values at 32 and 36. A change in argument type or order
    // moves these offsets.
    EXPECT_EQ(buffer.value<unsigned>(8), 640u);
    EXPECT_EQ(buffer.value<unsigned>(12), 480u);
    EXPECT_EQ(buffer.value<unsigned long long>(16), 0u);
    EXPECT_EQ(buffer.value<unsigned long long>(24), 0u);
    EXPECT_EQ(buffer.value<unsigned>(32), 640u);
    EXPECT_EQ(buffer.value<unsigned>(36), 480u);

    // The casts are needed because the handle refers to two different base parts of the same
    // object, and their addresses can differ from each other and from fs.get().
    EXPECT_EQ(&handle->ds(), static_cast<Vfs::Directory_service *>(fs.get()));
    EXPECT_EQ(&handle->fs(), static_cast<Vfs::File_io_service *>(fs.get()));
    EXPECT_EQ(&handle->alloc(), &alloc);
    EXPECT_EQ(handle->seek(), 0u);
    EXPECT_EQ(handle->status_flags(), 2);
    EXPECT_EQ(handle->read_ready_handler(), nullptr);
    EXPECT_EQ(fs->handle_count(), 1u);
    EXPECT_TRUE(fs->holds_session());
    EXPECT_TRUE(fs->holds_buffer());

    fs->close(handle);
}

// Each queued answer costs one request. For {1, 2, 1} the file system upgrades RAM, caps and RAM
// again, and its fourth request meets the empty queue, gets 0 and succeeds. An unknown answer such
// as 7 is retried without an upgrade.
TEST_F(Data_file_system_test, buffer_answers_lead_to_upgrades_until_it_is_granted)
{
    struct Row
    {
        char const *name;
        std::deque<unsigned> answers;
        std::string upgrades;
    };
    Row const rows[] = {
        {"granted", {}, ""},
        {"lacks RAM once", {1}, RAM_UPGRADE},
        {"lacks caps once", {2}, CAPS_UPGRADE},
        {"lacks RAM, caps, RAM", {1, 2, 1}, RAM_UPGRADE + CAPS_UPGRADE + RAM_UPGRADE},
        {"unknown answer", {7}, ""},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.name);
        service.env.clear_requests();
        // Taken as a base value, so the calls made by earlier rows do not count for this one.
        unsigned long const buffer_calls = service.calls_of(BUFFER);
        service.buffer_answers           = row.answers;

        Vfs_handle *handle = open();
        EXPECT_EQ(journal(), SESSION + DONATION + row.upgrades);
        // The queued refusals plus the one request that is granted.
        EXPECT_EQ(service.calls_of(BUFFER) - buffer_calls, row.answers.size() + 1);
        fs->close(handle);
    }
}

/* the loop is bounded: a service that never grants the buffer does not hold the caller */
TEST_F(Data_file_system_test, buffer_never_granted_ends_the_open_with_ipc_error)
{
    struct Row
    {
        char const *name;
        unsigned answer;
        std::string upgrade;
    };
    Row const rows[] = {
        {"always lacks RAM", 1, RAM_UPGRADE},
        {"always lacks caps", 2, CAPS_UPGRADE},
        {"always unknown", 9, ""},
    };
    for (unsigned long i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        Row const &row = rows[i];
        SCOPED_TRACE(row.name);
        service.env.clear_requests();
        log.clear();
        unsigned long const buffer_calls = service.calls_of(BUFFER);
        // Has to be longer than MAX_BUFFER_REQUESTS, because a queue that runs empty would grant
        // the buffer. The assignment also drops what the previous row left unused.
        service.buffer_answers.assign(1000, row.answer);

        Vfs_handle *handle = nullptr;
        // Unlike a refused session, this failure has no Open_result of its own: it leaves open()
        // as an exception, and the handle pointer stays untouched.
        EXPECT_THROW(fs->open("/capture", 0, &handle, alloc), Tarnic::Ipc_error);
        EXPECT_EQ(handle, nullptr);

        unsigned const max = Data_file_system::MAX_BUFFER_REQUESTS;
        EXPECT_EQ(service.calls_of(BUFFER) - buffer_calls, max);

        /* the session left over by the row before is closed first; no upgrade after the last */
        std::string expected = (i > 0 ? CLOSE : "") + SESSION + DONATION;
        // Starts at 1 because max requests have only max - 1 gaps between them; with a maximum of
        // 3 there would be two upgrades. For the unknown answer the added string is empty.
        for (unsigned n = 1; n < max; n++) expected += row.upgrade;
        EXPECT_EQ(journal(), expected);
        // Exactly one error per failed open, written when the loop gives up. The log was cleared
        // at the start of the row, so the whole list can be compared.
        EXPECT_EQ(log.texts(Tarnic::Log::ERROR),
                  std::vector<std::string>{"Capture buffer not granted after " +
                                           std::to_string(max) + " requests (last answer " +
                                           std::to_string(row.answer) + ")"});

        /* left over: the session stays, no buffer, no handle */
        EXPECT_EQ(fs->handle_count(), 0u);
        EXPECT_TRUE(fs->holds_session());
        EXPECT_FALSE(fs->holds_buffer());
    }

    /* a service that grants again: the left-over session goes before the new one comes */
    service.buffer_answers.clear();
    service.env.clear_requests();
    Vfs_handle *handle = open();
    // CLOSE comes first even though no handle was ever handed out: the count is still 0, so this
    // open is a first open and sets up from the start.
    EXPECT_EQ(journal(), CLOSE + SESSION + DONATION);
    fs->close(handle);
    expect_idle();
}

TEST_F(Data_file_system_test, further_opens_share_the_session_and_buffer)
{
    Vfs_handle *first                               = open();
    // Snapshot of the journal after set-up; the second open must add nothing to it, nor to the
    // list of calls.
    std::string const set_up                        = journal();
    std::vector<unsigned long long> const functions = service.functions();

    Vfs_handle *second = open();
    EXPECT_NE(second, first);
    EXPECT_EQ(journal(), set_up);
    EXPECT_EQ(service.functions(), functions);
    EXPECT_EQ(attaches(), 1u);
    EXPECT_EQ(fs->handle_count(), 2u);

    /* both read the same buffer: the second read sees the frame of its own capture */
    char a[16] = {}, b[16] = {};
    unsigned long count = 0;
    // Seven bytes are exactly "frame 1". The arrays start zeroed, so the byte after the copy ends
    // the string for the comparison.
    EXPECT_EQ(fs->complete_read(first, Tarnic::Byte_range_ptr(a, 7), count), Read_result::READ_OK);
    // A capture runs for each read, not for each handle, so this one already sees frame 2.
    EXPECT_EQ(fs->complete_read(second, Tarnic::Byte_range_ptr(b, 7), count), Read_result::READ_OK);
    EXPECT_STREQ(a, "frame 1");
    EXPECT_STREQ(b, "frame 2");

    fs->close(first);
    fs->close(second);
}

TEST_F(Data_file_system_test, last_close_releases_attachment_then_session_then_the_handle)
{
    Vfs_handle *first  = open();
    Vfs_handle *second = open();

    // Not the last handle, so neither the attachment nor the session may go yet.
    fs->close(first);
    EXPECT_EQ(journal(), SESSION + DONATION);
    EXPECT_EQ(detaches(), 0u);
    EXPECT_EQ(fs->handle_count(), 1u);

    // ~0UL is a value that neither count reaches, so it would show that the close callback did not
    // run.
    unsigned long detaches_at_close = ~0UL, handles_at_close = ~0UL;
    // Runs at the moment the session is closed and records how far the release has come. It refers
    // to locals of this test, so the session has to be closed before they go out of scope.
    service.env.script_close([&] {
        detaches_at_close = detaches();
        // The first handle was freed by its own close, so only the second can be outstanding here.
        handles_at_close  = alloc.outstanding();
    });
    fs->close(second);

    EXPECT_EQ(journal(), SESSION + DONATION + CLOSE);
    EXPECT_EQ(detaches_at_close, 1u) << "the attachment goes before the session";
    EXPECT_EQ(handles_at_close, 1u) << "the session goes before the handle's memory";
    expect_idle();
    EXPECT_EQ(alloc.outstanding(), 0u);

    /* the next open starts again: a new session and the full donation */
    Vfs_handle *third = open();
    EXPECT_EQ(journal(), SESSION + DONATION + CLOSE + SESSION + DONATION);
    // The buffer is attached once more, as the earlier attachment does not outlive the last close.
    EXPECT_EQ(attaches(), 2u);
    fs->close(third);
}

TEST_F(Data_file_system_test, refused_session_gives_no_entry_and_a_later_open_succeeds)
{
    service.env.script_session_error<Tarnic::Denied>();

    Vfs_handle *handle = nullptr;
    // Only a denied session is turned into a result; it looks to the caller as if the file did not
    // exist.
    EXPECT_EQ(fs->open("/capture", 0, &handle, alloc), Open_result::ERR_NO_ENTRY);
    EXPECT_EQ(handle, nullptr);
    expect_idle();
    EXPECT_EQ(service.functions(), std::vector<unsigned long long>{});
    // The session is requested before the handle is allocated, so a refusal never reaches the
    // allocator.
    EXPECT_EQ(alloc.calls(), 0u);

    handle = open();
    // The refused request leaves its own SESSION line but no donation, since no session came of
    // it.
    EXPECT_EQ(journal(), SESSION + SESSION + DONATION);
    EXPECT_EQ(fs->handle_count(), 1u);
    fs->close(handle);
}

TEST_F(Data_file_system_test, other_session_failures_pass_out_of_open)
{
    // Scripted errors are used up in order, one for each session request: the first open meets
    // Out_of_ram, the second Out_of_caps.
    service.env.script_session_error<Tarnic::Out_of_ram>();
    service.env.script_session_error<Tarnic::Out_of_caps>();

    Vfs_handle *handle = nullptr;
    EXPECT_THROW(fs->open("/capture", 0, &handle, alloc), Tarnic::Out_of_ram);
    EXPECT_THROW(fs->open("/capture", 0, &handle, alloc), Tarnic::Out_of_caps);
    EXPECT_EQ(handle, nullptr);
    expect_idle();
}

// The handle is allocated last, after session and buffer are in place. When that allocation fails,
// open() returns a result and leaves both in place with a count of 0; the next open then replaces
// them.
TEST_F(Data_file_system_test, exhausted_handle_memory_gives_results_and_keeps_the_session)
{
    struct Row
    {
        Failing_allocator::Failure failure;
        Open_result result;
    };
    Row const rows[] = {
        {Failing_allocator::Failure::OUT_OF_RAM, Open_result::ERR_OUT_OF_RAM},
        {Failing_allocator::Failure::OUT_OF_CAPS, Open_result::ERR_OUT_OF_CAPS},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(static_cast<unsigned>(row.result));
        service.env.clear_requests();
        // Fails the next allocation, which is the one for the handle.
        alloc.fail_at(1, row.failure);

        Vfs_handle *handle = nullptr;
        EXPECT_EQ(fs->open("/capture", 0, &handle, alloc), row.result);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(alloc.outstanding(), 0u);

        /* left over: session and buffer stay, no handle is counted */
        EXPECT_EQ(fs->handle_count(), 0u);
        EXPECT_TRUE(fs->holds_session());
        EXPECT_TRUE(fs->holds_buffer());
    }

    /* with memory again, the open sets up anew, replacing session and attachment */
    service.env.clear_requests();
    // A base value is needed because the second row has already replaced the attachment left by
    // the first.
    unsigned long const detached = detaches();
    Vfs_handle *handle           = open();
    EXPECT_EQ(journal(), CLOSE + SESSION + DONATION);
    EXPECT_EQ(detaches(), detached + 1);
    EXPECT_EQ(fs->handle_count(), 1u);
    fs->close(handle);
    expect_idle();
}

TEST_F(Data_file_system_test, left_over_attachment_survives_a_refusal_and_goes_at_the_next_set_up)
{
    alloc.fail_at(1, Failing_allocator::Failure::OUT_OF_RAM);
    Vfs_handle *handle = nullptr;
    // Leaves a session and an attachment without a handle, the starting point for the refusal
    // below.
    EXPECT_EQ(fs->open("/capture", 0, &handle, alloc), Open_result::ERR_OUT_OF_RAM);

    /* construct closes the left-over session, then the request is refused */
    service.env.script_session_error<Tarnic::Denied>();
    EXPECT_EQ(fs->open("/capture", 0, &handle, alloc), Open_result::ERR_NO_ENTRY);
    EXPECT_FALSE(fs->holds_session());
    // The session goes before the new request, but the attachment only when a new buffer takes its
    // place. After a refusal in between, the buffer is therefore still held without a session.
    EXPECT_TRUE(fs->holds_buffer());
    EXPECT_EQ(detaches(), 0u);

    /* the old attachment is removed before the new buffer is attached */
    handle        = open();
    auto const rm = service.env.platform_rm().attaches();
    ASSERT_EQ(rm.size(), 2u);
    ASSERT_EQ(detaches(), 1u);
    // The start address shows that the old attachment was removed and not the one just made.
    EXPECT_EQ(service.env.platform_rm().detaches()[0], rm[0].start);
    fs->close(handle);
    EXPECT_EQ(detaches(), 2u);
}

// Each row breaks a later step of the set-up: the buffer call, the dataspace call, the attach. In
// all three the session exists already and stays, while no buffer is held and no handle is
// allocated.
TEST_F(Data_file_system_test, failures_after_the_session_leave_it_for_the_next_open)
{
    struct Row
    {
        char const *name;
        // A plain function pointer is enough, as lambdas without captures convert to it; the
        // service is passed in instead.
        void (*fail)(Fake_service &);
    };
    Row const rows[] = {
        {"buffer call fails", [](Fake_service &s) { s.session.script(Reply::failure()); }},
        {"dataspace call fails",
         [](Fake_service &s) {
             // The scripted 0 grants the buffer, so that the failure after it falls on the
             // dataspace call.
             s.session.script(Reply::value(0u));
             s.session.script(Reply::failure());
         }},
        {"attach fails",
         [](Fake_service &s) {
             s.env.platform_rm().script_error(Tarnic::Region_map::Attach_error::REGION_CONFLICT);
         }},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.name);
        row.fail(service);
        Vfs_handle *handle = nullptr;
        // The type of the exception differs between the rows, so only the throw itself is checked.
        EXPECT_ANY_THROW(fs->open("/capture", 0, &handle, alloc));
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(fs->handle_count(), 0u);
        EXPECT_TRUE(fs->holds_session());
        EXPECT_FALSE(fs->holds_buffer());
        EXPECT_EQ(alloc.calls(), 0u);
    }
    Vfs_handle *handle = open();
    EXPECT_EQ(fs->handle_count(), 1u);
    fs->close(handle);
    expect_idle();
}

TEST_F(Data_file_system_test, attach_failures_keep_their_exception)
{
    using Error = Tarnic::Region_map::Attach_error;

    // Two attaches fail in turn, one for each open below, and each error has to arrive as its own
    // exception type.
    service.env.platform_rm().script_error(Error::OUT_OF_RAM);
    service.env.platform_rm().script_error(Error::REGION_CONFLICT);

    Vfs_handle *handle = nullptr;
    EXPECT_THROW(fs->open("/capture", 0, &handle, alloc), Tarnic::Out_of_ram);
    EXPECT_THROW(fs->open("/capture", 0, &handle, alloc),
                 Tarnic::Attached_dataspace::Region_conflict);
}

// The read contract: one capture for each call, whatever the size, then a copy from the first byte
// of the buffer. The seek position is ignored and the count is limited to the buffer.
TEST_F(Data_file_system_test, read_captures_once_and_copies_from_the_first_byte)
{
    Vfs_handle *handle = open();
    // The 4096 extra bytes leave room for requests beyond the buffer and for checking what lies
    // behind the copy.
    std::vector<char> dst(BUFFER_SIZE + 4096);

    struct Row
    {
        unsigned long size;
        unsigned long offset; /* of the destination, to unalign it against the buffer */
        unsigned long long seek;
        unsigned long count;
    };
    // The row with seek 5000 still expects the start of the frame, and size 0 still expects a
    // capture. A request of BUFFER_SIZE + 1000, that is 1229800 bytes, reports 1228800.
    Row const rows[] = {
        {100, 0, 0, 100},
        {100, 0, 0, 100}, /* again: the first bytes of a new capture */
        {100, 0, 5000, 100},
        {0, 0, 0, 0},
        {13, 3, 0, 13},
        {BUFFER_SIZE, 0, 0, BUFFER_SIZE},
        {BUFFER_SIZE, 5, 0, BUFFER_SIZE},
        {BUFFER_SIZE + 1000, 0, 0, BUFFER_SIZE},
        {BUFFER_SIZE + 1000, 1, 0, BUFFER_SIZE},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE("size " + std::to_string(row.size) + " offset " + std::to_string(row.offset) +
                     " seek " + std::to_string(row.seek));
        // Frames hold text and small padding values here, so 0xee does not occur in them and a
        // byte that was overwritten stands out.
        std::fill(dst.begin(), dst.end(), '\xee');
        unsigned long const captures = service.calls_of(CAPTURE_AT);
        handle->seek(row.seek);

        // Starts at a value no read returns, so the row of size 0 also proves that the count is
        // written.
        unsigned long count = ~0UL;
        EXPECT_EQ(fs->complete_read(
                      handle, Tarnic::Byte_range_ptr(dst.data() + row.offset, row.size), count),
                  Read_result::READ_OK);
        EXPECT_EQ(count, row.count);
        // Fatal on purpose: the lines below take the last recorded call to be this capture.
        ASSERT_EQ(service.calls_of(CAPTURE_AT), captures + 1);

        Call const capture = service.session.calls().back();
        EXPECT_EQ(capture.value<int>(8), 0);
        EXPECT_EQ(capture.value<int>(12), 0);

        std::string const expected =
            Fake_service::frame(service.frames, BUFFER_SIZE).substr(0, count);
        // Compared inside EXPECT_TRUE, so a mismatch does not print more than a megabyte of frame
        // data.
        EXPECT_TRUE(std::string(dst.data() + row.offset, count) == expected) << "content";
        for (unsigned long i = 0; i < dst.size(); i++) {
            // For offset 3 and count 13, bytes 0 to 2 and everything from 16 on must keep the fill
            // value.
            bool const outside = i < row.offset || i >= row.offset + count;
            ASSERT_TRUE(!outside || dst[i] == '\xee') << "byte " << i << " outside the copy";
        }
    }
    fs->close(handle);
}

TEST_F(Data_file_system_test, failed_capture_leaves_destination_and_count)
{
    Vfs_handle *handle = open();
    // Scripted after the open, so it meets the capture call and not a step of the set-up.
    service.session.script(Reply::failure());

    char dst[8]         = "unread";
    unsigned long count = 77;
    EXPECT_THROW(fs->complete_read(handle, Tarnic::Byte_range_ptr(dst, sizeof(dst)), count),
                 Tarnic::Ipc_error);
    // The exception leaves the read before the copy and before the count is set, so both keep the
    // caller's values.
    EXPECT_EQ(count, 77u);
    EXPECT_STREQ(dst, "unread");
    fs->close(handle);
}

TEST_F(Data_file_system_test, file_is_read_only_and_truncation_does_nothing)
{
    // Opening for writing is accepted; it is the write itself that fails, with the count left
    // alone.
    unsigned const write_mode = 1;
    Vfs_handle *handle        = open(write_mode);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->status_flags(), 1);

    char const data[]   = "pixels";
    unsigned long count = 77;
    EXPECT_EQ(fs->write(handle, Tarnic::Const_byte_range_ptr(data, sizeof(data)), count),
              Vfs::Write_result::WRITE_ERR_IO);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(fs->ftruncate(handle, 0), Vfs::Ftruncate_result::FTRUNCATE_OK);
    EXPECT_TRUE(fs->notify_read_ready(handle));
    // A null handle is answered with false and is not dereferenced.
    EXPECT_FALSE(fs->notify_read_ready(nullptr));
    EXPECT_TRUE(fs->read_ready(*handle));
    EXPECT_TRUE(fs->write_ready(*handle));
    EXPECT_EQ(fs->complete_sync(handle), Vfs::Sync_result::SYNC_OK);
    EXPECT_STREQ(fs->type(), "data");

    /* no session traffic but the set-up */
    EXPECT_EQ(service.functions(), (std::vector<unsigned long long>{BUFFER, DATASPACE}));
    fs->close(handle);
}

// Status and listing describe the file from its name alone, so both work without a session.
TEST_F(Data_file_system_test, status_and_listing_show_the_named_file)
{
    Tarnic::String<64> const screen{"screen"};
    Data_file_system named(service.env, label, screen);

    Vfs::Directory_service::Stat st;
    EXPECT_EQ(named.stat("/screen", st), Vfs::Stat_result::OK);
    // Stat and Dirent number their types separately: the same file is 3 here and 4 in the listing
    // below.
    EXPECT_EQ(static_cast<unsigned>(st.type), 3u);
    // The size is given as 0 although a read returns data, so a reader can't use it to size its
    // request.
    EXPECT_EQ(st.size, 0u);
    EXPECT_TRUE(st.rwx.readable);
    EXPECT_TRUE(st.rwx.writeable);
    EXPECT_FALSE(st.rwx.executable);
    EXPECT_EQ(named.stat("/capture", st), Vfs::Stat_result::ERR_NO_ENTRY);

    Vfs_handle *dir = nullptr;
    ASSERT_EQ(named.opendir("/", false, &dir, alloc), Vfs::Opendir_result::OK);
    Vfs::Dirent entry{};
    unsigned long count = 0;
    // The destination holds exactly one entry, the first of the directory.
    EXPECT_EQ(
        named.complete_read(dir, Tarnic::Byte_range_ptr((char *)&entry, sizeof(entry)), count),
        Read_result::READ_OK);
    EXPECT_EQ(entry.type, 4u);
    EXPECT_STREQ(entry.name, "screen");
    named.close(dir);
    EXPECT_EQ(journal(), "");
}

// Closing a directory must not lower the count. Otherwise `between` would release the session
// under the open file, and `after` would take the count below zero.
TEST_F(Data_file_system_test, directory_handles_are_not_counted)
{
    auto opendir = [&] {
        Vfs_handle *dir = nullptr;
        EXPECT_EQ(fs->opendir("/", false, &dir, alloc), Vfs::Opendir_result::OK);
        return dir;
    };

    Vfs_handle *before = opendir();
    fs->close(before);
    expect_idle();

    Vfs_handle *file    = open();
    Vfs_handle *between = opendir();
    fs->close(between);
    EXPECT_EQ(fs->handle_count(), 1u);
    EXPECT_TRUE(fs->holds_session());

    Vfs_handle *after = opendir();
    // The last file handle decides: the session is released although the directory `after` is
    // still open.
    fs->close(file);
    expect_idle();
    fs->close(after);
    expect_idle();

    EXPECT_EQ(journal(), SESSION + DONATION + CLOSE);
    EXPECT_EQ(alloc.outstanding(), 0u);
}

TEST_F(Data_file_system_test, handles_of_another_data_file_are_left_alone)
{
    // The same name on purpose, so the two files differ in nothing but the object that owns the
    // handle.
    Tarnic::String<64> const other_name{"capture"};
    Data_file_system other(service.env, label, other_name);

    Vfs_handle *mine   = open();
    Vfs_handle *theirs = nullptr;
    ASSERT_EQ(other.open("/capture", 0, &theirs, alloc), Open_result::OK);

    // Passed to the wrong file system, the close has no effect: neither count changes and the
    // handle stays valid for its owner.
    fs->close(theirs);
    EXPECT_EQ(other.handle_count(), 1u);
    EXPECT_EQ(fs->handle_count(), 1u);

    other.close(theirs);
    fs->close(mine);
    EXPECT_EQ(alloc.outstanding(), 0u);
}

TEST_F(Data_file_system_test, destruction_releases_what_is_held)
{
    Vfs_handle *handle = open();
    fs->close(handle);
    service.env.clear_requests();

    /* idle: nothing to release */
    fs.reset();
    // The last close has released everything already, so destruction must not close the session a
    // second time.
    EXPECT_EQ(journal(), "");

    /* open: detached, then closed; the handle itself is not touched */
    fs                              = std::make_unique<Data_file_system>(service.env, label, name);
    handle                          = open();
    unsigned long detaches_at_close = ~0UL;
    service.env.script_close([&] { detaches_at_close = detaches(); });
    unsigned long const detached = detaches();
    // Destroyed with a handle still open: the destructor detaches the buffer first and closes the
    // session second, the same order as in the last close.
    fs.reset();
    EXPECT_EQ(journal(), SESSION + DONATION + CLOSE);
    EXPECT_EQ(detaches_at_close, detached + 1);
    // Handles belong to whoever opened them, so the destructor leaves this one allocated.
    EXPECT_EQ(alloc.outstanding(), 1u);

    /* its registry went with the file system: give back the memory only */
    alloc.free(dynamic_cast<void *>(handle));
}
