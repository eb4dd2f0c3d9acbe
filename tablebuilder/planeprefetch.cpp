#include "planeprefetch.h"

#include <cstdio>
#include <memory>
#include <system_error>

#include "common.h"

PlanePrefetch::PlanePrefetch(int planes, int threads) : count(planes > 0 ? planes : 0), window(0) {
    int wanted = threads - 1;
    if (wanted > count) {
        wanted = count;
    }
    // Each worker may be one plane ahead of the others, and one more is read
    // while the caller fits the plane it took.
    window = wanted > 0 ? 2 * wanted : 0;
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
    wake.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

void PlanePrefetch::Work() {
    for (;;) {
        int index;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] {
                return stopping || next >= count ||
                       static_cast<long long>(next) < static_cast<long long>(taken) + window;
            });
            if (stopping || next >= count) {
                return;
            }
            index = next++;
            slots[index];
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
        common::File file(std::fopen(name, "r"));
        if (file) {
            opened = true;
            planefile::ReadSamples(file.get(), &samples);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        Slot& slot = slots[index];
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
        taken = index;
        if (index >= next) {
            // No reader has got to it (or there are none): read it here.
            next = index + 1;
            slots[index];
            readHere = true;
        }
    }
    wake.notify_all();
    if (readHere) {
        Read(index);
    }
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [this, index] { return slots[index].done; });
    Slot slot = std::move(slots[index]);
    slots.erase(index);
    lock.unlock();
    if (slot.failure) {
        std::rethrow_exception(slot.failure);
    }
    samples->swap(slot.samples);
    return slot.opened;
}
