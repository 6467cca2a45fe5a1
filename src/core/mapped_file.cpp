#include "core/mapped_file.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace tw::files {

namespace {

// The mapping that the current thread is reading. Read by the signal handler, so plain data in
// the static TLS block (no lazy initialisation, no allocation on first access).
struct ActiveRange {
    char* begin;
    char* end;  // the end of the mapping's last page
    bool* cut_short;
};
__attribute__((tls_model("initial-exec"))) constinit thread_local ActiveRange t_active{nullptr, nullptr, nullptr};

// Written once, before the handler is installed.
struct sigaction g_previous {};
std::size_t g_page = 4096;
std::once_flag g_install;

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const ActiveRange range = t_active;
    char* const addr = static_cast<char*>(info->si_addr);
    if (info->si_code > 0 && range.begin != nullptr && addr >= range.begin && addr < range.end) {
        // A page of the file we are reading is gone: zeros in place of it and of every page after it.
        char* const page = range.begin + static_cast<std::size_t>(addr - range.begin) / g_page * g_page;
        void* const zeros = ::mmap(page, static_cast<std::size_t>(range.end - page), PROT_READ,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            *range.cut_short = true;
            errno = saved_errno;
            return;
        }
    }
    errno = saved_errno;
    // Not ours: hand it to whoever handled SIGBUS before.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
        if (g_previous.sa_sigaction != nullptr) {
            g_previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action: a fault repeats once the handler returns and then ends the process as
    // it would have without us; a signal that someone sent is raised again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
    if (info->si_code <= 0) ::raise(sig);
}

void install_handler() {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page = static_cast<std::size_t>(page);
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

std::optional<MappedFile> MappedFile::map(int fd, std::size_t size) {
    if (size == 0) {
        errno = EINVAL;
        return std::nullopt;
    }
    // The pages are mapped in by fault_in() once the reader guards them (see there).
    void* const data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return std::nullopt;
    return MappedFile(static_cast<char*>(data), size);
}

void MappedFile::fault_in() const {
    if (t_active.begin != data_) return;  // unguarded: a lost page would end the process
    // A read fault maps the cached pages of the whole 64 KiB window around it ("fault-around"),
    // so one touch per window maps a file in: a sixteenth of the faults of a page-by-page read,
    // and cheaper than MAP_POPULATE, which walks every page again after faulting it in. Done
    // ahead of the scan, so that the scan's prefetches find their pages mapped (a prefetch of an
    // unmapped page is dropped) and its loop is not cut up by faults.
    constexpr std::uintptr_t kWindow = 64 * 1024;
    const auto begin = reinterpret_cast<std::uintptr_t>(data_);
    const std::uintptr_t end = begin + size_;
    (void)*reinterpret_cast<const volatile char*>(begin);
    for (std::uintptr_t at = (begin | (kWindow - 1)) + 1; at < end; at += kWindow) {
        (void)*reinterpret_cast<const volatile char*>(at);
    }
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(other.data_), size_(other.size_), cut_short_(other.cut_short_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = other.data_;
        size_ = other.size_;
        cut_short_ = other.cut_short_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

MappedFile::Reading::Reading(MappedFile& file) {
    std::call_once(g_install, install_handler);
    const std::size_t pages = (file.size_ + g_page - 1) / g_page;
    t_active = ActiveRange{file.data_, file.data_ + pages * g_page, &file.cut_short_};
    // The handler must see the range before the first read of the mapping.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

MappedFile::Reading::~Reading() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_active = ActiveRange{nullptr, nullptr, nullptr};
}

}  // namespace tw::files
