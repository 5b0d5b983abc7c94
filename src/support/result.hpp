#pragma once
// A value or the exact error text the user sees. Errors cross module
// boundaries as values, never as exceptions.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// The kind of a failure, for the few callers that act on it; everyone else
// only passes the text on.
enum class ErrorCode : std::uint8_t {
    failed,       // nothing to act on beyond showing the text
    unreachable,  // the service sent no reply
    refused,      // the service turned down the credentials sent (401 or 403)
    rejected,     // the service answered with any other failure or an unreadable reply
};

struct Error {
    std::string text;
    ErrorCode code = ErrorCode::failed;
    std::uint16_t status = 0;  // the service reply's HTTP status where one arrived, else 0
};

inline Error fail(std::string text) { return Error{std::move(text)}; }
inline Error fail(ErrorCode code, std::string text, std::uint16_t status = 0) {
    return Error{std::move(text), code, status};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return failure().text; }
    ErrorCode code() const { return failure().code; }
    const Error& failure() const { return std::get<1>(v_); }
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const std::string& error() const { return error_.text; }
    ErrorCode code() const { return error_.code; }
    const Error& failure() const { return error_; }
    Error take_error() && { return std::move(error_); }

private:
    Error error_{};
    bool ok_ = true;
};

inline Result<void> ok() { return {}; }

namespace detail {

template <class R>
Error try_error(R&& result) {
    if constexpr (std::is_lvalue_reference_v<R>) return result.failure();
    else return std::move(result).take_error();
}

template <class R>
decltype(auto) try_value(R&& result) {
    using Plain = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<Plain, Result<void>>) return;
    else if constexpr (std::is_lvalue_reference_v<R>) return result.value();
    else return std::move(result).value();
}

}  // namespace detail

}  // namespace qv

// `auto x = TRY(expr);` or `TRY(expr);`: a failed Result returns its Error from the enclosing function, else
// yields the value. A GNU statement expression (GCC, Clang); __extension__ keeps -Wpedantic quiet about it.
#define TRY(...)                                                                                     \
    __extension__({                                                                                  \
        auto&& qv_try_ = (__VA_ARGS__);                                                              \
        if (!qv_try_.ok()) return ::qv::detail::try_error(std::forward<decltype(qv_try_)>(qv_try_)); \
        ::qv::detail::try_value(std::forward<decltype(qv_try_)>(qv_try_));                           \
    })
