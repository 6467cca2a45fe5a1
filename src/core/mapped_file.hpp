// Reading a regular file through a memory mapping instead of copying it into a buffer.
//
// A mapped file that another program truncates while it is being read turns every access to a
// lost page into SIGBUS, which would end the whole application. While a `MappedFile::Reading`
// scope is open on a thread, a process-wide handler catches such a fault inside that thread's
// mapping, puts zero-filled pages in place of the lost ones and notes it; the reader then sees
// zeros instead of a crash and, once done, asks `cut_short()` whether to read the file again
// the ordinary way. Faults anywhere else go on to whatever handled SIGBUS before.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tw::files {

class MappedFile {
public:
    // Maps `size` bytes of the open file `fd` for reading. Nothing (errno set) when the file
    // cannot be mapped, or when size is 0. The descriptor may be closed afterwards.
    static std::optional<MappedFile> map(int fd, std::size_t size);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Maps the file's pages in ahead of a read of the whole file. Call it inside a Reading
    // scope on this file (touching a lost page faults); elsewhere it does nothing.
    void fault_in() const;

    // Whether pages were lost while a Reading scope was open (the file shrank under us), so
    // that some of the bytes read were zeros standing in for them.
    bool cut_short() const { return cut_short_; }

    // Guards the reads of one mapping on the calling thread for the scope's lifetime. One scope
    // per thread at a time.
    class Reading {
    public:
        explicit Reading(MappedFile& file);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
    };

private:
    MappedFile(char* data, std::size_t size) : data_(data), size_(size) {}

    char* data_ = nullptr;
    std::size_t size_ = 0;
    bool cut_short_ = false;
};

}  // namespace tw::files
