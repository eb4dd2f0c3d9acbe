// Pendrake: [img, mask] = Pendrake(filename) reads one HXF file into a complex
// double image and, when asked for, its unsigned 8-bit mask.
#include <cstring>
#include <new>

#include "hxffile.h"
#include "mexhost.h"

namespace {

const char kSyntax[] = "Syntax: [img,mask] = Pendrake(filename)\n";

// The array that create makes, or null when the host has no room for it
// (some hosts throw std::bad_alloc instead of returning null).
template <typename Create>
mxArray* CreateOrNull(Create create) {
    try {
        return create();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Reads the file and stores the outputs; returns the status.  Everything it
// allocates is released before it returns, so that an error can be raised from
// the caller's frame with nothing left to clean up.
hxf::HxfStatus ReadInto(const char* name, int nlhs, mxArray* plhs[]) {
    hxf::HxfImage file;
    hxf::HxfStatus status = hxf::ReadHxf(name, &file);
    if (status != hxf::HxfStatus::Ok) {
        return status;
    }
    const std::size_t width = static_cast<std::size_t>(file.header.width);
    const std::size_t height = static_cast<std::size_t>(file.header.height);

    // A host may give no array when it has no room for one.
    mxArray* img = CreateOrNull([&] { return mxCreateDoubleMatrix(height, width, mxCOMPLEX); });
    if (img == nullptr) {
        return hxf::HxfStatus::NoMemory;
    }
    double* re = mxGetPr(img);
    double* im = mxGetPi(img);
    const float* pixel = file.image.get();
    // An image without pixels may still have billions of rows (or columns): it
    // is not walked row by row.
    for (std::size_t i = 0; i < height && file.pixels > 0; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            const std::size_t from = i * width + j;
            const std::size_t to = j * height + i;
            re[to] = pixel[2 * from];
            im[to] = pixel[2 * from + 1];
        }
    }
    plhs[0] = img;

    if (nlhs >= 2) {
        mxArray* mask = CreateOrNull(
            [&] { return mxCreateNumericMatrix(height, width, mxUINT8_CLASS, mxREAL); });
        if (mask == nullptr) {
            mxDestroyArray(img);
            plhs[0] = nullptr;
            return hxf::HxfStatus::NoMemory;
        }
        auto* bytes = static_cast<unsigned char*>(mxGetData(mask));
        const unsigned char* source = file.mask.get();
        for (std::size_t i = 0; i < height && file.pixels > 0; ++i) {
            for (std::size_t j = 0; j < width; ++j) {
                bytes[j * height + i] = source[i * width + j];
            }
        }
        plhs[1] = mask;
    }
    return hxf::HxfStatus::Ok;
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != 1 || nlhs < 1 || !mexhost::IsText(prhs[0])) {
        mexhost::Raise(kSyntax);
    }
    char name[256];
    mexhost::GetText(prhs[0], name, 255);

    hxf::HxfStatus status = ReadInto(name, nlhs, plhs);
    if (status != hxf::HxfStatus::Ok) {
        mexhost::Raise(hxf::StatusMessage(status), name);
    }
}
