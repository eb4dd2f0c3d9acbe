// Starts the stand-in runtime and says whether it started ("started") or was
// refused ("refused"), to show which test settings a process takes.
#include <cstdio>

#include "mclmcrrt.h"

int main() {
    const bool started = mclInitializeApplication(nullptr, 0);
    std::puts(started ? "started" : "refused");
    std::fflush(stdout);  // a sanitizer may end a set-ID process at its exit
    if (started)
        mclTerminateApplication();
    return 0;
}
