#pragma once

// Windows only: the platform layer takes UTF-8 and hands the system its wide form.

#include <string>

namespace winstrings
{

// UTF-8 to UTF-16; '/' becomes '\\' in paths, which some calls (CreateProcessW's program
// name, \\?\ paths) take literally.
std::wstring widen(const std::string &utf8);
std::wstring widenPath(const std::string &utf8);
// A path as the system takes it beyond MAX_PATH: a path whose full form is that long becomes
// that full form with the \\?\ prefix (\\?\UNC\ for a share); shorter ones stay as they are.
// widenPath gives this form.
std::wstring longForm(const std::wstring &path);
std::string narrow(const std::wstring &wide);

// The system's text for an error code from GetLastError or WSAGetLastError, or
// "system error N" when it has none.
std::string systemError(unsigned long code);

} // namespace winstrings
