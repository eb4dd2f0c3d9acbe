// Fuzz target: the point cloud reader on arbitrary PLY files (ASCII and binary
// little-endian, any vertex properties).
//
// Besides the sanitizers' checks: a refusal says why in one line; a cloud that
// is read is a list of points, or rows x columns of them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloudinput.h"
#include "fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = FuzzInputPath("cloud_fuzz", ".ply");
    WriteFuzzInput(path, data, size);
    acceptance::Cloud cloud;
    std::string error;
    if (!acceptance::ReadCloud(path, &cloud, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    if (cloud.rows != 0 && cloud.rows * cloud.cols != cloud.points.size())
        std::abort();
    return 0;
}
