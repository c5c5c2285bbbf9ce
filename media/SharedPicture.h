// SharedPicture: one reference to a picture in the device's layout, in the
// reference-counted memory it was made in (a decoder-side pool, or a picture
// of its own such as a channel's white). A device that reads pictures where
// they lie keeps one while the picture is queued or on air; the memory goes
// back to its pool only when the last reference goes.
//
// Not thread safe as an object; the references it holds may be taken and
// dropped on any thread.
#pragma once

extern "C" {
#include <libavutil/buffer.h>
}

#include <cstddef>
#include <cstdint>
#include <utility>

class SharedPicture {
public:
    SharedPicture() = default;
    // Takes over `ref`; the picture starts at `data`, inside it.
    SharedPicture(AVBufferRef* ref, const uint8_t* data) : ref(ref), data(ref ? data : nullptr) {}
    SharedPicture(const SharedPicture& o) : ref(o.ref ? av_buffer_ref(o.ref) : nullptr), data(ref ? o.data : nullptr) {}
    SharedPicture(SharedPicture&& o) noexcept : ref(o.ref), data(o.data)
    {
        o.ref = nullptr;
        o.data = nullptr;
    }
    SharedPicture& operator=(SharedPicture o) noexcept
    {
        std::swap(ref, o.ref);
        std::swap(data, o.data);
        return *this;
    }
    ~SharedPicture() { av_buffer_unref(&ref); }

    // A picture of `bytes` bytes of its own, zeroed; empty when out of memory.
    static SharedPicture Make(size_t bytes)
    {
        AVBufferRef* r = av_buffer_allocz(bytes);
        return SharedPicture(r, r ? r->data : nullptr);
    }

    explicit operator bool() const { return data != nullptr; }
    const uint8_t* Data() const { return data; }
    // Bytes from Data() to the end of the memory.
    size_t Size() const { return ref ? ref->size - size_t(data - ref->data) : 0; }
    // The bytes, for the one holder of a picture made with Make (null when
    // the picture is shared).
    uint8_t* Writable() { return ref && av_buffer_is_writable(ref) ? ref->data + (data - ref->data) : nullptr; }
    void Reset() { *this = SharedPicture(); }

private:
    AVBufferRef* ref = nullptr;
    const uint8_t* data = nullptr;
};
