// A value or an error text: the return type of every fallible operation in Tidewick.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tw {

// An error text. Error texts name the failed step, then ": " and the cause.
struct Error {
    std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function can return either a plain value or
    // make_error(...). The index, not the type, picks the alternative, and ok() relies on 0
    // meaning value.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first. With NDEBUG the assert is gone, and std::get throws
    // std::bad_variant_access on an error.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { assert(!ok()); return std::get<1>(v_).text; }
    // Rvalue only: std::move(r).take_error() hands the text on to a Result of another type without
    // copying it.
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

// std::variant cannot hold void, so success is a flag here and a default-constructed Status means
// success.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : ok_(false), error_(std::move(error.text)) {}
    static Result success() { return Result(); }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::string& error() const { assert(!ok_); return error_; }
    // Unlike the general template, this does not throw on success but yields an empty text.
    Error take_error() && { return Error{std::move(error_)}; }

private:
    bool ok_ = true;
    std::string error_;
};

using Status = Result<void>;

}  // namespace tw
