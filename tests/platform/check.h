#pragma once

// A small test harness for the programs that cannot use QtTest (they build for Windows
// without Qt): named cases in groups, CHECK macros that record the first failure of a case,
// and a main that runs the groups named on the command line.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace check
{

struct Case {
    std::string group;
    std::string name;
    std::function<void()> body;
};

std::vector<Case> &cases();

// Registers a case at static initialisation.
struct Register {
    Register(const char *group, const char *name, std::function<void()> body)
    {
        cases().push_back({group, name, std::move(body)});
    }
};

// Thrown by a failed CHECK to end its case; SKIP ends it without failing.
struct Failure {
    std::string where;
};
struct Skipped {
    std::string reason;
};

void fail(const char *file, int line, const std::string &what);
[[noreturn]] void skip(const std::string &reason);

// Whether the program runs under Wine, where a few Windows behaviours are not faithful.
bool underWine();

int runGroups(int argc, char **argv);

} // namespace check

#define CHECK_CONCAT2(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT2(a, b)
#define TEST_CASE(group, name)                                                                     \
    static void CHECK_CONCAT(testBody_, __LINE__)();                                               \
    static const check::Register CHECK_CONCAT(testReg_, __LINE__)(                                 \
        group, name, CHECK_CONCAT(testBody_, __LINE__));                                           \
    static void CHECK_CONCAT(testBody_, __LINE__)()

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            check::fail(__FILE__, __LINE__, #cond);                                                \
    } while (0)

#define CHECK_MSG(cond, msg)                                                                       \
    do {                                                                                           \
        if (!(cond))                                                                               \
            check::fail(__FILE__, __LINE__, std::string(#cond) + ": " + (msg));                    \
    } while (0)

#define CHECK_EQ(a, b)                                                                             \
    do {                                                                                           \
        const auto &checkA_ = (a);                                                                 \
        const auto &checkB_ = (b);                                                                 \
        if (!(checkA_ == checkB_))                                                                 \
            check::fail(__FILE__, __LINE__,                                                        \
                        std::string(#a " == " #b ": ") + check::show(checkA_) + " vs " +           \
                            check::show(checkB_));                                                 \
    } while (0)

namespace check
{
inline std::string show(const std::string &s)
{
    return "\"" + s + "\"";
}
inline std::string show(const char *s)
{
    return show(std::string(s));
}
inline std::string show(bool b)
{
    return b ? "true" : "false";
}
template <typename T> std::string show(const T &value)
{
    if constexpr (std::is_enum_v<T>)
        return std::to_string(static_cast<long long>(value));
    else
        return std::to_string(value);
}
} // namespace check
