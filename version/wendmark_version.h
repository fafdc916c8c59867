// The version of Wendmark's programs, from one place (project(VERSION) in the top
// CMakeLists.txt), and the git commit the build was made from.
//
// Only version/wendmark_version.cpp includes the generated header, so a new commit
// recompiles one file.
#pragma once

#include <string>

/// The project's version, "1.0".
const char *WendmarkVersion();

/// The commit of the build as `git describe --always --dirty` gave it ("df4263b",
/// "df4263b-dirty", or a tag), or "" when built outside a git checkout.
const char *WendmarkCommit();

/// The line a program's --version prints, without its newline:
/// "PROGRAM (Wendmark) VERSION" and, when the commit is known, " commit COMMIT".
std::string WendmarkVersionLine(const char *program);
