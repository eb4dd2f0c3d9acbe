#include "unitarrays.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

namespace {

// Byte count of a block of count + 1 elements of the given size, or 0 when it
// does not fit a size_t (or count is below -1); malloc is never asked for 0
// bytes by the allocators, so 0 stands for "impossible".
std::size_t BlockBytes(long long count, std::size_t elementSize) {
    if (count < -1)
        return 0;
    unsigned long long elements = static_cast<unsigned long long>(count + 1);
    if (elements == 0)
        elements = 1;  // n = -1: still one (unused) slot
    if (elements > SIZE_MAX / elementSize)
        return 0;
    return static_cast<std::size_t>(elements) * elementSize;
}

// The innermost recoverable scope of this thread, or none.
thread_local RecoverableAllocations* recoverable = nullptr;

void* Request(std::size_t bytes) {
    void* block = bytes == 0 ? nullptr : std::malloc(bytes);
    if (block != nullptr && recoverable != nullptr) {
        recoverable->Hold(block);
    }
    return block;
}

// A request that could not be met: ends the process, or throws in a
// recoverable scope.
[[noreturn]] void Fail(const char* message) {
    if (recoverable != nullptr) {
        throw std::bad_alloc();
    }
    numfatal(message);
}

void Free(void* block) {
    if (block != nullptr && recoverable != nullptr) {
        recoverable->Release(block);
    }
    std::free(block);
}

}  // namespace

RecoverableAllocations::RecoverableAllocations()
    : outer(recoverable), exceptions(std::uncaught_exceptions()) {
    recoverable = this;
}

RecoverableAllocations::~RecoverableAllocations() {
    recoverable = outer;
    if (std::uncaught_exceptions() > exceptions) {
        for (void* block : blocks) {
            std::free(block);
        }
    } else if (outer != nullptr) {
        // Still held: the enclosing scope answers for them now (as far as it
        // can keep count of them).
        try {
            outer->blocks.insert(outer->blocks.end(), blocks.begin(), blocks.end());
        } catch (const std::bad_alloc&) {
        }
    }
}

void RecoverableAllocations::Hold(void* block) {
    try {
        blocks.push_back(block);
    } catch (const std::bad_alloc&) {
        std::free(block);
        throw;
    }
}

void RecoverableAllocations::Release(void* block) {
    for (std::size_t i = blocks.size(); i-- > 0;) {
        if (blocks[i] == block) {
            blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

namespace {
std::atomic<NumericFatalHandler> fatalHandler{nullptr};
}  // namespace

void SetNumericFatalHandler(NumericFatalHandler handler) {
    fatalHandler.store(handler);
}

void numfatal(const char* message) {
    if (recoverable != nullptr) {
        throw NumericFailure{message};
    }
    if (NumericFatalHandler handler = fatalHandler.load()) {
        handler(message);
    }
    // The pixel loop may run on several threads: only the first thread that
    // fails writes the message and ends the process; any other waits for the end
    // instead of calling exit a second time, concurrently.
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (ending.test_and_set()) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    std::fprintf(stderr, "Numeric toolkit run-time error...\n");
    std::fprintf(stderr, "%s\n", message);
    std::fprintf(stderr, "...now exiting to system...\n");
    std::exit(1);
}

int* ivector(int n) {
    void* block = Request(BlockBytes(n, sizeof(int)));
    if (block == nullptr)
        Fail("allocation failure in ivector()");
    return static_cast<int*>(block);
}

double* dvector(int n) {
    void* block = Request(BlockBytes(n, sizeof(double)));
    if (block == nullptr)
        Fail("allocation failure in dvector()");
    return static_cast<double*>(block);
}

double** matrix(int nrows, int ncols) {
    // Row pointer 1 is always stored, so the array has room for it even when
    // nrows is 0 (a matrix without rows still owns its one-element data block).
    void* rows = Request(BlockBytes(nrows < 1 ? 1 : nrows, sizeof(double*)));
    if (rows == nullptr)
        Fail("allocation failure 1 in matrix()");
    double** m = static_cast<double**>(rows);

    // nrows*ncols + 1 doubles; the product is formed in 64 bits so that large
    // sizes are refused instead of wrapping around.
    long long cells = static_cast<long long>(nrows) * static_cast<long long>(ncols);
    void* data = Request(BlockBytes(cells, sizeof(double)));
    if (data == nullptr)
        Fail("allocation failure 2 in matrix()");

    m[1] = static_cast<double*>(data);
    for (int i = 2; i <= nrows; i++)
        m[i] = m[i - 1] + ncols;
    return m;
}

void freeivector(int* v) {
    Free(v);
}

void freedvector(double* v) {
    Free(v);
}

void freematrix(double** m) {
    if (m == nullptr)
        return;
    Free(m[1]);
    Free(m);
}
