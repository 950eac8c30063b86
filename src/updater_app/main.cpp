#include <cstdio>

int main(int, char **)
{
    std::puts("Updater: not implemented in this build yet.");
    return 2;
}
