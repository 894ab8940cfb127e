#pragma once

#include <QByteArray>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// The boundary parameter of a multipart content type, empty when the type is
// not multipart/form-data or has no usable boundary.
QByteArray multipart_boundary(const QByteArray& content_type_header);

// Reads a multipart/form-data body piece by piece as it arrives and hands the
// content of the first part named `field` to `sink`, so an upload of any size
// is never held in memory: only a part's headers (bounded) and a tail as
// long as the boundary are kept between pieces.
class MultipartFileReader {
public:
    using Sink = std::function<bool(const char* data, std::size_t size)>;

    MultipartFileReader(std::string_view boundary, std::string field, Sink sink);

    // False once the body is found malformed, or when the sink refused data.
    bool feed(const char* data, std::size_t size);
    // At the end of the body: true when it closed properly.
    bool finish();

    bool found() const { return found_; }
    bool failed() const { return state_ == State::Failed; }

    static constexpr std::size_t kMaxPartHeaders = 16 * 1024;

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };

    void run();
    bool start_part(std::string_view headers);
    bool emit(std::string_view bytes);

    std::string delimiter_;  // CRLF "--" boundary
    std::string field_;
    Sink sink_;
    std::string pending_;  // bytes seen but not yet consumed
    State state_ = State::Preamble;
    bool wanted_part_ = false;
    bool found_ = false;
};
