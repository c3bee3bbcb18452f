// Leaks one allocation, for the asan suite to see that AddressSanitizer reports a leak.

#include <cstdlib>

int main() {
    void* volatile leaked = std::malloc(64);
    leaked = nullptr;
    return leaked != nullptr;
}
