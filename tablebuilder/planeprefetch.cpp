#include "planeprefetch.h"

#include <cstdio>
#include <memory>
#include <system_error>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

PlanePrefetch::PlanePrefetch(int count, int threads) : slots(count > 0 ? count : 0) {
    int wanted = threads - 1;
    if (wanted > count) {
        wanted = count;
    }
    for (int i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back(&PlanePrefetch::Work, this);
        } catch (const std::system_error&) {
            break;  // fewer readers: Take reads what none has claimed
        }
    }
}

PlanePrefetch::~PlanePrefetch() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

void PlanePrefetch::Work() {
    for (;;) {
        int index;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping || next >= static_cast<int>(slots.size())) {
                return;
            }
            index = next++;
            slots[static_cast<std::size_t>(index)].claimed = true;
        }
        Read(index);
    }
}

void PlanePrefetch::Read(int index) {
    bool opened = false;
    std::exception_ptr failure;
    std::vector<planefile::PlaneSample> samples;
    try {
        char name[32];
        std::snprintf(name, sizeof name, "plane%d.txt", index + 1);
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name, "r"));
        if (file) {
            opened = true;
            planefile::ReadSamples(file.get(), &samples);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        Slot& slot = slots[static_cast<std::size_t>(index)];
        slot.opened = opened;
        slot.failure = failure;
        slot.samples.swap(samples);
        slot.done = true;
    }
    ready.notify_all();
}

bool PlanePrefetch::Take(int k, std::vector<planefile::PlaneSample>* samples) {
    const int index = k - 1;
    bool readHere = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Slot& slot = slots[static_cast<std::size_t>(index)];
        if (!slot.claimed) {
            // No reader has got to it (or there are none): read it here.  Readers
            // take slots in order, so this can only be the next one.
            slot.claimed = true;
            if (next <= index) {
                next = index + 1;
            }
            readHere = true;
        }
    }
    if (readHere) {
        Read(index);
    }
    std::unique_lock<std::mutex> lock(mutex);
    Slot& slot = slots[static_cast<std::size_t>(index)];
    ready.wait(lock, [&slot] { return slot.done; });
    if (slot.failure) {
        std::rethrow_exception(slot.failure);
    }
    samples->swap(slot.samples);
    slot.samples = std::vector<planefile::PlaneSample>();
    return slot.opened;
}
