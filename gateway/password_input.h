// The password that --hash-password hashes: asked for on a terminal, read from a pipe.
#pragma once

#include <string>

namespace gateway {

/// Reads a password from `fd`.
/// - A terminal: prompts on the terminal ("Password: ", then "Password again: "), with the
///   terminal's echo off while the password is typed (a signal meanwhile restores the echo
///   before it ends the process); the two must be the same.
/// - Anything else (a pipe, a file): its first line, without its line end; no prompt.
/// False with a one-line reason when there is no line at all (an empty line is an empty
/// password), the two differ, the password holds a zero byte (crypt would cut it there), or
/// the terminal cannot be set.
bool ReadPassword(int fd, std::string &password, std::string &error);

}  // namespace gateway
