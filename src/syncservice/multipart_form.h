#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// One file part of a multipart/form-data body.
struct FormFile {
    QByteArray field_name;
    QByteArray file_name;  // as sent, undecoded
    QByteArray content_type;
    QByteArray content;
};

// Finds the part named `field` in a multipart/form-data body. Empty when the
// content type is not multipart/form-data with a boundary, the body does not
// follow the format, or no such part exists.
std::optional<FormFile> find_form_file(const QByteArray& content_type_header, const QByteArray& body,
                                       const QByteArray& field);

// The boundary parameter of a multipart content type, empty when there is none.
QByteArray multipart_boundary(const QByteArray& content_type_header);
