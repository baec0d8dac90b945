// SPDX-License-Identifier: Apache-2.0
#include "support/scripted_capability.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

using namespace Tarnic;
using namespace Test;

std::atomic<long> Scripted_capability::_alive{0};
std::atomic<long> Memory_dataspace::_alive{0};

Scripted_capability &Scripted_capability::of(Native_capability const &cap)
{
    auto *obj = dynamic_cast<Scripted_capability *>(cap.object());
    // The cast also yields null for a capability without an object, so that case throws here as
    // well.
    if (!obj) throw std::logic_error("not a Scripted_capability");
    return *obj;
}

void Scripted_capability::script(Reply reply)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _script.push_back(std::move(reply));
}

void Scripted_capability::handler(Handler handler)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _handler = std::move(handler);
}

unsigned long Scripted_capability::pending() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _script.size();
}

std::vector<Call> Scripted_capability::calls() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _calls;
}

unsigned long Scripted_capability::call_count() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _calls.size();
}

std::vector<unsigned long long> Scripted_capability::functions() const
{
    std::vector<unsigned long long> out;
    for (Call const &c : calls()) out.push_back(c.function());
    return out;
}

long Scripted_capability::deliver(Reply const &answer, Msgbuf_base &reply, unsigned long reply_caps)
{
    if (answer.result == -1) return -1;
    // Both failure checks come before any write, so a reply that is too large leaves the buffer as
    // untouched as a scripted -1 does.
    if (answer.data.size() > reply.capacity()) return -1;

    if (!answer.data.empty()) std::memcpy(reply.data(), answer.data.data(), answer.data.size());
    reply.data_size(answer.data.size());
    // Surplus capabilities are dropped silently: three scripted with a limit of one deliver just
    // the first, and the result doesn't change.
    for (unsigned long i = 0; i < answer.caps.size() && i < reply_caps; i++)
        reply.insert(answer.caps[i]);
    return answer.result;
}

long Scripted_capability::call(Msgbuf_base &call, Msgbuf_base &reply, unsigned long reply_caps)
{
    Call record;
    record.data.assign(call.data(), call.data() + call.data_size());
    record.capacity = call.capacity();
    // Plain pointers without a reference: compare them with known objects, but don't dereference
    // them unless a capability is still held.
    for (unsigned i = 0; i < call.used_caps(); i++) record.caps.push_back(call.cap(i).object());
    record.reply_capacity = reply.capacity();
    record.reply_caps     = reply_caps;

    Reply answer;
    bool scripted = false;
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // Recorded in the same lock scope that takes the reply, so with concurrent callers the
        // order of records matches the order of replies used.
        _calls.push_back(record);
        if (!_script.empty()) {
            answer = std::move(_script.front());
            _script.pop_front();
            scripted = true;
        } else {
            // A copy, so that the handler runs unlocked and may itself call script(), calls() or
            // handler().
            handler = _handler;
        }
    }

    if (scripted) return deliver(answer, reply, reply_caps);
    if (handler) return handler(record, reply, reply_caps);

    /* the default: success with a zeroed reply of the whole capacity */
    std::memset(reply.data(), 0, reply.capacity());
    // The size is set to the full capacity, so a caller reading any result field finds zero.
    reply.data_size(reply.capacity());
    return 0;
}

Memory_dataspace::Memory_dataspace(unsigned long size, Backing backing)
    : _size(size),
      _claimed_size(size)
{
    if (backing == Backing::LOCAL) {
        // A size of 0 still allocates one byte, because calloc(0) may return null, which would
        // look like exhausted memory.
        _local = static_cast<char *>(std::calloc(size ? size : 1, 1));
        if (!_local) throw std::bad_alloc();
    } else {
        _fd = memfd_create("test-dataspace", MFD_CLOEXEC);
        // Growing the empty memfd fills it with zeros, matching calloc in the local case.
        if (_fd < 0 || ftruncate(_fd, (off_t)size) != 0)
            throw std::runtime_error("memfd for a test dataspace");
    }
    // Counted last: a constructor that throws gets no destructor call, so an earlier increment
    // would never be undone.
    _alive++;
}

Memory_dataspace::~Memory_dataspace()
{
    std::free(_local);
    if (_fd >= 0) ::close(_fd);
    _alive--;
}

Memory_dataspace &Memory_dataspace::of(Native_capability const &cap)
{
    auto *obj = dynamic_cast<Memory_dataspace *>(cap.object());
    if (!obj) throw std::logic_error("not a Memory_dataspace");
    return *obj;
}

void Memory_dataspace::forget_memory()
{
    std::free(_local);
    // Resetting both members keeps the destructor from releasing them a second time. The size
    // stays, so bounds are still checked afterwards.
    _local = nullptr;
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

std::string Memory_dataspace::read(unsigned long offset, unsigned long count) const
{
    // Subtracting avoids the overflow that offset + count could have. With size 4096 and offset
    // 4090, a count of 10 exceeds the remaining 6 and throws. The limit is the real size, not the
    // claimed one.
    if (offset > _size || count > _size - offset) throw std::out_of_range("dataspace read");
    std::string out(count, '\0');
    if (_local) {
        std::memcpy(out.data(), _local + offset, count);
    } else if (_fd >= 0) {
        if (pread(_fd, out.data(), count, (off_t)offset) != (ssize_t)count)
            throw std::runtime_error("dataspace pread");
    }
    // With the memory forgotten neither branch runs, and the caller gets count zero bytes.
    return out;
}

void Memory_dataspace::write(unsigned long offset, std::string const &bytes)
{
    // The write must fit entirely, as a dataspace never grows; once the memory is forgotten, a
    // write within bounds does nothing.
    if (offset > _size || bytes.size() > _size - offset) throw std::out_of_range("dataspace write");
    if (_local) {
        std::memcpy(_local + offset, bytes.data(), bytes.size());
    } else if (_fd >= 0) {
        if (pwrite(_fd, bytes.data(), bytes.size(), (off_t)offset) != (ssize_t)bytes.size())
            throw std::runtime_error("dataspace pwrite");
    }
}
