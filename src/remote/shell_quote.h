#pragma once

#include <QString>

// One literal word for the POSIX shell (and bash): left as it is when it
// holds only characters the shell never reads specially, else in single
// quotes.
QString quote_posix(const QString& value);

// One literal word inside the line "start cmd.exe /k ..." handed to
// `cmd.exe /c`: quoted for the program's own argument parser, then every
// character cmd.exe reads specially escaped with "^" once for each of the two
// cmd.exe that read the line. cmd.exe cannot carry a line break inside a
// command: a value holding one throws std::invalid_argument.
QString quote_cmd_start_word(const QString& value);
