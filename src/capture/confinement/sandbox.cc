// SPDX-License-Identifier: Apache-2.0
#include "capture/confinement/sandbox.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Capture::Service::Sandbox {

namespace {

/*
 * Landlock as the kernel knows it today. The system's headers may be older
 * than the kernel: the later access rights and the later fields of the
 * ruleset's attributes are spelled out here, and a kernel is only ever told
 * about the part its ABI knows.
 */
namespace Landlock {

constexpr uint64_t FS_EXECUTE    = 1ULL << 0;
constexpr uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr uint64_t FS_READ_FILE  = 1ULL << 2;
constexpr uint64_t FS_READ_DIR   = 1ULL << 3;
constexpr uint64_t FS_REFER      = 1ULL << 13; /* ABI 2 */
constexpr uint64_t FS_TRUNCATE   = 1ULL << 14; /* ABI 3 */
constexpr uint64_t FS_IOCTL_DEV  = 1ULL << 15; /* ABI 5 */
constexpr uint64_t FS_ABI_1      = (1ULL << 13) - 1;
constexpr uint64_t NET_BIND_TCP  = 1ULL << 0; /* ABI 4 */
constexpr uint64_t NET_CONNECT   = 1ULL << 1;
constexpr uint64_t SCOPE_SIGNAL  = 1ULL << 1; /* ABI 6 */
constexpr int RULE_PATH_BENEATH  = 1;
constexpr int RULE_NET_PORT      = 2;
constexpr uint64_t FILE_ACCESSES = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE |
                                   FS_IOCTL_DEV; /* what applies to a file, not a directory */

struct Ruleset_attr
{
    uint64_t handled_access_fs;
    uint64_t handled_access_net; /* ABI 4 */
    uint64_t scoped;             /* ABI 6 */
};

struct __attribute__((packed)) Path_beneath_attr
{
    uint64_t allowed_access;
    int32_t parent_fd;
};

struct Net_port_attr
{
    uint64_t allowed_access;
    uint64_t port;
};

uint64_t fs_accesses(int abi)
{
    uint64_t fs = FS_ABI_1;
    if (abi >= 2) fs |= FS_REFER;
    if (abi >= 3) fs |= FS_TRUNCATE;
    if (abi >= 5) fs |= FS_IOCTL_DEV;
    return fs;
}

} /* namespace Landlock */

void no_new_privileges()
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        throw Sandbox_error(std::string("cannot give up new privileges: ") + strerror(errno));
}

std::string parent_of(std::string const &path)
{
    size_t const slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/*
 * How long before the ruleset's making a directory must have last changed
 * for a later change to show in its ctime: file times come from a clock
 * that advances a tick (a few ms) at a time, so a change in the same tick
 * as the last one leaves the ctime as it was.
 */
constexpr time_t SETTLED_SECONDS = 1;

bool before(timespec const &a, timespec const &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} /* anonymous namespace */

void Ruleset::_note_directory(std::string const &path)
{
    for (Directory const &d : _directories)
        if (d.path == path) return;
    /* the kernel's own views (/proc/self, the CPUs in /sys) are never saved anew */
    struct statfs fs
    {};
    if (statfs(path.c_str(), &fs) == 0 &&
        (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC))
        return;
    Directory &d = _directories.emplace_back(Directory{path});
    struct stat st
    {};
    if (stat(path.c_str(), &st) != 0) return;
    d.device  = st.st_dev;
    d.inode   = st.st_ino;
    d.changed = st.st_ctim;
    if (!before(d.changed, timespec{_made.tv_sec - SETTLED_SECONDS, _made.tv_nsec}))
        _settled = false;
}

/*
 * Allow `access` below `path` (on the file itself for a file), if it
 * exists. The directory that holds it is noted before it is opened, so that
 * a change after the opening shows; so is the one that holds the file it
 * leads to through symbolic links (/etc/localtime), noted after the
 * opening: a path that then leads elsewhere leaves the ruleset unsettled.
 */
void Ruleset::_allow_path(std::string const &path, uint64_t access)
{
    _note_directory(parent_of(path));
    Tarnic::Unique_fd const at(open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st
    {};
    if (!at || fstat(at.get(), &st) != 0) return;

    char target[4096];
    std::string const link = "/proc/self/fd/" + std::to_string(at.get());
    ssize_t const n        = readlink(link.c_str(), target, sizeof(target));
    if (n > 0 && size_t(n) < sizeof(target)) {
        std::string const resolved(target, size_t(n));
        if (resolved != path) {
            _note_directory(parent_of(resolved));
            struct stat now
            {};
            if (stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
                _settled = false;
        }
    }
    if (!S_ISDIR(st.st_mode)) access &= Landlock::FILE_ACCESSES;

    Landlock::Path_beneath_attr const rule{access, at.get()};
    if (syscall(SYS_landlock_add_rule, _fd.get(), Landlock::RULE_PATH_BENEATH, &rule, 0) != 0)
        throw Sandbox_error("cannot allow " + path + " in the sandbox: " + strerror(errno));
}

Ruleset::Ruleset(Rules const &rules)
{
    int const abi = landlock_abi();
    if (abi < 1) {
        _text = "no Landlock in this kernel: files and ports are not confined";
        return;
    }

    uint64_t const all     = Landlock::fs_accesses(abi);
    uint64_t const reading = Landlock::FS_READ_FILE | Landlock::FS_READ_DIR;
    uint64_t const writing = all & ~(reading | Landlock::FS_EXECUTE | Landlock::FS_IOCTL_DEV);
    uint64_t const fs = all & ~(rules.any_read ? reading : 0) & ~(rules.any_write ? writing : 0);
    Landlock::Ruleset_attr attr{fs, 0, 0};
    size_t size = sizeof(attr.handled_access_fs);
    if (abi >= 4) {
        attr.handled_access_net =
            Landlock::NET_BIND_TCP | (rules.any_connect ? 0 : Landlock::NET_CONNECT);
        size = offsetof(Landlock::Ruleset_attr, scoped);
    }
    if (abi >= 6) {
        attr.scoped = Landlock::SCOPE_SIGNAL;
        size        = sizeof(attr);
    }
    clock_gettime(CLOCK_REALTIME_COARSE, &_made);
    _fd.reset((int)syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (!_fd)
        throw Sandbox_error(std::string("cannot create a Landlock ruleset: ") + strerror(errno));

    if (!rules.any_read)
        for (std::string const &path : rules.read) _allow_path(path, reading);
    if (!rules.any_write)
        for (std::string const &path : rules.write) _allow_path(path, fs & (reading | writing));

    std::string ports;
    if (abi < 4)
        ports = "any TCP port (no network rules before Landlock ABI 4)";
    else if (rules.any_connect)
        ports = "TCP connections anywhere";
    else {
        ports = rules.connect_ports.empty() ? "no TCP port" : "TCP port";
        if (rules.connect_ports.size() > 1) ports += "s";
        for (size_t i = 0; i < rules.connect_ports.size(); i++) {
            Landlock::Net_port_attr const rule{Landlock::NET_CONNECT, rules.connect_ports[i]};
            if (syscall(SYS_landlock_add_rule, _fd.get(), Landlock::RULE_NET_PORT, &rule, 0) != 0)
                throw Sandbox_error("cannot allow a TCP port in the sandbox: " +
                                    std::string(strerror(errno)));
            ports += (i ? ", " : " ") + std::to_string(rules.connect_ports[i]);
        }
    }
    _text = "Landlock ABI " + std::to_string(abi) + " (" +
            (rules.any_read ? "reading anywhere" : "reading what is given") + ", " +
            (rules.any_write ? "writing anywhere" : "writing what is given") +
            ", executing nothing, " + ports + ")";
}

std::string Ruleset::enter() const
{
    if (!_fd) return _text;
    no_new_privileges();
    if (syscall(SYS_landlock_restrict_self, _fd.get(), 0) != 0)
        throw Sandbox_error(std::string("cannot enter the Landlock sandbox: ") + strerror(errno));
    return _text;
}

bool Ruleset::names_same_files() const
{
    if (!_settled) return false;
    for (Directory const &d : _directories) {
        struct stat st
        {};
        bool const exists = stat(d.path.c_str(), &st) == 0;
        if (exists != (d.inode != 0)) return false;
        if (exists &&
            (st.st_dev != d.device || st.st_ino != d.inode ||
             st.st_ctim.tv_sec != d.changed.tv_sec || st.st_ctim.tv_nsec != d.changed.tv_nsec))
            return false;
    }
    return true;
}

std::string confine(Rules const &rules) { return Ruleset(rules).enter(); }

namespace {

/*
 * The system call filter, as a classic BPF program. Each allowed call is
 * two instructions (is it this one? allow), so that no jump reaches further
 * than the next one; the few calls whose arguments matter have a block of
 * their own that ends in a return.
 */
class Filter
{
private:
    std::vector<sock_filter> _code{};

    static constexpr uint32_t REFUSE = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    static constexpr uint32_t LOW_HALF = 0;
#else
    static constexpr uint32_t LOW_HALF = 4;
#endif

    void _stmt(uint16_t code, uint32_t k) { _code.push_back(BPF_STMT(code, k)); }

    void _jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf)
    {
        _code.push_back(BPF_JUMP(code, k, jt, jf));
    }

    void _load_nr() { _stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }

    /* the low 32 bits of argument n: flags, families and ioctl numbers all fit */
    void _load_arg(unsigned n)
    {
        _stmt(BPF_LD | BPF_W | BPF_ABS,
              (uint32_t)(offsetof(seccomp_data, args) + 8 * n + LOW_HALF));
    }

public:
    Filter(uint32_t arch)
    {
        _stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
        _jump(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0);
        _stmt(BPF_RET | BPF_K, REFUSE);
        _load_nr();
    }

    void refuse_above(uint32_t nr) /* e.g. x32's calls on x86-64 */
    {
        _jump(BPF_JMP | BPF_JGE | BPF_K, nr, 0, 1);
        _stmt(BPF_RET | BPF_K, REFUSE);
    }

    void allow(long nr)
    {
        _jump(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)nr, 0, 1);
        _stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }

    void answer(long nr, int error)
    {
        _jump(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)nr, 0, 1);
        _stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((uint32_t)error & SECCOMP_RET_DATA));
    }

    /* allowed unless argument `arg` has one of the bits of `mask` */
    void allow_without_bits(long nr, unsigned arg, uint32_t mask)
    {
        _jump(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)nr, 0, 4);
        _load_arg(arg);
        _jump(BPF_JMP | BPF_JSET | BPF_K, mask, 0, 1);
        _stmt(BPF_RET | BPF_K, REFUSE);
        _stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }

    /* allowed when argument `arg` is one of `values` (or, with `listed_refused`, none of them) */
    void allow_by_value(long nr, unsigned arg, std::vector<uint32_t> const &values,
                        bool listed_refused = false)
    {
        uint8_t const k = (uint8_t)values.size();
        _jump(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)nr, 0, (uint8_t)(k + 3));
        _load_arg(arg);
        for (uint8_t i = 0; i < k; i++) _jump(BPF_JMP | BPF_JEQ | BPF_K, values[i], k - i, 0);
        _stmt(BPF_RET | BPF_K, listed_refused ? SECCOMP_RET_ALLOW : REFUSE);
        _stmt(BPF_RET | BPF_K, listed_refused ? REFUSE : SECCOMP_RET_ALLOW);
    }

    void finish() { _stmt(BPF_RET | BPF_K, REFUSE); }

    sock_fprog program() { return sock_fprog{(unsigned short)_code.size(), _code.data()}; }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

#if defined(__x86_64__)
struct Call
{
    char const *name;
    long nr;
};
#define CALL(name)                                                                                 \
    Call { #name, SYS_##name }

/* allowed whatever their arguments; clone, socket and ioctl are checked in restrict_calls */
Call const allowed[] = {
    /* files and descriptors */
    CALL(read), CALL(write), CALL(readv), CALL(writev), CALL(pread64), CALL(pwrite64), CALL(preadv),
    CALL(pwritev), CALL(preadv2), CALL(pwritev2), CALL(open), CALL(openat), CALL(close),
    CALL(close_range), CALL(dup), CALL(dup2), CALL(dup3), CALL(fcntl), CALL(flock), CALL(lseek),
    CALL(stat), CALL(fstat), CALL(lstat), CALL(newfstatat), CALL(statx), CALL(statfs),
    CALL(fstatfs), CALL(access), CALL(faccessat), CALL(faccessat2), CALL(readlink),
    CALL(readlinkat), CALL(getdents), CALL(getdents64), CALL(getcwd), CALL(fsync), CALL(fdatasync),
    CALL(ftruncate), CALL(fallocate), CALL(fchmod), CALL(umask), CALL(unlink), CALL(unlinkat),
    CALL(rmdir), CALL(mkdir), CALL(mkdirat), CALL(rename), CALL(renameat), CALL(renameat2),
    CALL(pipe), CALL(pipe2), CALL(memfd_create), CALL(eventfd), CALL(eventfd2),
    CALL(timerfd_create), CALL(timerfd_settime), CALL(timerfd_gettime), CALL(signalfd4),
    /* memory */
    CALL(brk), CALL(mmap), CALL(munmap), CALL(mprotect), CALL(mremap), CALL(madvise), CALL(msync),
    CALL(mincore), CALL(mlock), CALL(munlock), CALL(membarrier), CALL(shmget), CALL(shmat),
    CALL(shmdt), CALL(shmctl),
    /* sockets (socket itself above) */
    CALL(socketpair), CALL(connect), CALL(accept), CALL(accept4), CALL(shutdown), CALL(sendto),
    CALL(recvfrom), CALL(sendmsg), CALL(recvmsg), CALL(sendmmsg), CALL(recvmmsg), CALL(getsockname),
    CALL(getpeername), CALL(getsockopt), CALL(setsockopt),
    /* waiting */
    CALL(poll), CALL(ppoll), CALL(select), CALL(pselect6), CALL(epoll_create), CALL(epoll_create1),
    CALL(epoll_ctl), CALL(epoll_wait), CALL(epoll_pwait), CALL(epoll_pwait2), CALL(futex),
    CALL(nanosleep), CALL(clock_nanosleep), CALL(sched_yield),
    /* threads, signals and children (clone above) */
    CALL(set_robust_list), CALL(get_robust_list), CALL(set_tid_address), CALL(rseq), CALL(exit),
    CALL(exit_group), CALL(wait4), CALL(waitid), CALL(kill), CALL(tgkill), CALL(tkill),
    CALL(rt_sigaction), CALL(rt_sigprocmask), CALL(rt_sigreturn), CALL(rt_sigtimedwait),
    CALL(sigaltstack), CALL(restart_syscall), CALL(sched_getaffinity), CALL(sched_setaffinity),
    CALL(sched_getparam), CALL(sched_setparam), CALL(sched_getscheduler), CALL(sched_setscheduler),
    CALL(sched_get_priority_max), CALL(sched_get_priority_min), CALL(getpriority),
    CALL(setpriority),
    /* the process and the clock */
    CALL(getpid), CALL(gettid), CALL(getppid), CALL(getuid), CALL(geteuid), CALL(getgid),
    CALL(getegid), CALL(getgroups), CALL(getresuid), CALL(getresgid), CALL(getpgrp), CALL(uname),
    CALL(sysinfo), CALL(getrlimit), CALL(prlimit64), CALL(getrusage), CALL(times), CALL(prctl),
    CALL(arch_prctl), CALL(capget), CALL(getrandom), CALL(getcpu), CALL(clock_gettime),
    CALL(clock_getres), CALL(gettimeofday), CALL(time),
    /* tightening further, by a thread or a child of its own */
    CALL(seccomp), CALL(landlock_create_ruleset), CALL(landlock_add_rule),
    CALL(landlock_restrict_self)};

/* a parser's: its descriptors, memory, waiting, the clock, exiting */
Call const parser_allowed[] = {CALL(read),           CALL(write),         CALL(readv),
                               CALL(writev),         CALL(recvfrom),      CALL(sendto),
                               CALL(recvmsg),        CALL(sendmsg),       CALL(shutdown),
                               CALL(close),          CALL(fstat),         CALL(brk),
                               CALL(mmap),           CALL(munmap),        CALL(mprotect),
                               CALL(mremap),         CALL(madvise),       CALL(poll),
                               CALL(ppoll),          CALL(select),        CALL(pselect6),
                               CALL(futex),          CALL(nanosleep),     CALL(clock_nanosleep),
                               CALL(sched_yield),    CALL(clock_gettime), CALL(gettimeofday),
                               CALL(getrandom),      CALL(getpid),        CALL(gettid),
                               CALL(rt_sigprocmask), CALL(rt_sigreturn),  CALL(restart_syscall),
                               CALL(tgkill),         CALL(exit),          CALL(exit_group)};
#undef CALL
#endif

} /* anonymous namespace */

std::string restrict_calls(bool whole_process)
{
    no_new_privileges();
#if defined(__x86_64__)
    Filter f(AUDIT_ARCH_X86_64);
    f.refuse_above(__X32_SYSCALL_BIT);

    /* new namespaces neither through clone nor through clone3, whose flags BPF cannot see */
    uint32_t const namespaces = CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWCGROUP;
    f.allow_without_bits(SYS_clone, 0, namespaces);
    f.answer(SYS_clone3, ENOSYS); /* the C library falls back to clone */
    f.allow_by_value(SYS_socket, 0, {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK});
    f.allow_by_value(SYS_ioctl, 1, {TIOCSTI, TIOCLINUX}, true);

    /* the leak checker of sanitized builds stops the world with ptrace at exit */
    if (SANITIZED) f.allow(SYS_ptrace);

    for (Call const &call : allowed) f.allow(call.nr);
    f.finish();

    sock_fprog prog           = f.program();
    unsigned long const flags = whole_process ? SECCOMP_FILTER_FLAG_TSYNC : 0;
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog) != 0)
        throw Sandbox_error(std::string("cannot install the system call filter: ") +
                            strerror(errno));
    return std::string("no new privileges, seccomp (") +
           (whole_process ? "every thread" : "the service's threads") +
           ": execve, ptrace, mount and the like refused)";
#else
    (void)whole_process;
    return "no new privileges, no system call filter for this architecture";
#endif
}

Rules Rules::base()
{
    Rules r;
    r.read  = {/* libraries a library loads later (resolver, PipeWire modules) and their data */
              "/usr", "/lib", "/lib64", "/etc/ld.so.cache", "/etc/pipewire",
              /* the resolver's and the clock's files */
              "/etc/nsswitch.conf", "/etc/hosts", "/etc/host.conf", "/etc/resolv.conf",
              "/etc/gai.conf", "/etc/services", "/etc/localtime",
              /* the process's own view, the CPUs, and the harmless devices */
              "/proc/self", "/sys/devices/system/cpu", "/dev/urandom"};
    r.write = {"/dev/null"}; /* where a daemon sends its output */
    return r;
}

int landlock_abi()
{
    long const abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? (int)abi : 0;
}

std::vector<std::string> allowed_calls()
{
    std::vector<std::string> names = {"clone", "socket", "ioctl"};
#if defined(__x86_64__)
    for (Call const &call : allowed) names.push_back(call.name);
#endif
    return names;
}

bool allows_ptrace() { return SANITIZED; }

std::string restrict_parser_calls()
{
    no_new_privileges();
#if defined(__x86_64__)
    Filter f(AUDIT_ARCH_X86_64);
    f.refuse_above(__X32_SYSCALL_BIT);
    for (Call const &call : parser_allowed) f.allow(call.nr);
    /* the sanitizers' own bookkeeping and reports; a pipe tells them what memory is readable */
    if (SANITIZED)
        for (long nr : {SYS_sigaltstack, SYS_prctl, SYS_getrlimit, SYS_prlimit64,
                        SYS_sched_getaffinity, SYS_rt_sigaction, SYS_getppid, SYS_pipe, SYS_pipe2})
            f.allow(nr);
    f.finish();

    sock_fprog prog = f.program();
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0)
        throw Sandbox_error(std::string("cannot install the system call filter: ") +
                            strerror(errno));
    return "seccomp (every thread: descriptors it holds, memory, the clock; nothing opened)";
#else
    return "no system call filter for this architecture";
#endif
}

std::string apply(Rules const &rules)
{
    std::string const files = confine(rules);
    return restrict_calls(false) + ", " + files;
}

Sandbox_error::~Sandbox_error() = default;

} /* namespace Capture::Service::Sandbox */
