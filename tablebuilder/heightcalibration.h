// Per-pixel phase-to-height calibration from the fitted surfaces of the
// calibration planes (part of the calibration core: host-free, reporting only
// through the event log).  The pixel loop itself runs through a PixelLoopForm:
// the fast one of pixelloop.h, or the straightforward one of reference/.  The
// coefficient file is written through coefficientfile.h.
#ifndef CALIB_TABLEBUILDER_HEIGHTCALIBRATION_H
#define CALIB_TABLEBUILDER_HEIGHTCALIBRATION_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pixellooptypes.h"
#include "polynomialsurface.h"

namespace tablebuilder {

namespace coefficientfile {
class Draft;
}  // namespace coefficientfile

class ThreadPool;

class CHeightCalibration {
  public:
    CHeightCalibration();
    ~CHeightCalibration();
    CHeightCalibration(const CHeightCalibration&) = delete;
    CHeightCalibration& operator=(const CHeightCalibration&) = delete;

    // Appends the pair, which brings its surfaces along.
    void AddSurfacePair(SurfacePair pair);
    // Deletes every pair (and so its surfaces) and empties the list.
    void ClearSurfaces();
    // Releases every coefficient matrix and empties the list.
    void ClearMatrices();

    // Fits every pixel's polynomial of order coefficients in the phase, with
    // the fast pixel loop CalculatePixelPolynomials (this form is defined with
    // it, in pixelloop.cpp), or with the given form of the loop (the reference
    // build passes the straightforward one).
    void CalculateCoefficientMatrices(int width, int height, double* avgChiSquare,
                                      double* minChiSquare, double* maxChiSquare);
    void CalculateCoefficientMatrices(int width, int height, double* avgChiSquare,
                                      double* minChiSquare, double* maxChiSquare,
                                      PixelLoopForm loop);

    // Writes the coefficient file; failures are reported through the event log.
    void SaveCoefficients(const char* path);
    // The path that SaveCoefficients will be given, when it is known before the
    // calculation; null (the default) when not.  The file's content then goes,
    // a few rows at a time as the rows are done, to a temporary file that
    // nobody sees (coefficientfile::Draft), which SaveCoefficients with that
    // path puts in place: the same bytes, the same messages, the same file.
    void SetCoefficientFile(const char* path);

    // Optional outputs of the following calculations.  The chi-square map
    // receives every pixel's chi-square, width x height doubles, row-major; it
    // is filled only when capacity (in doubles) holds the whole table.  Null
    // turns it off.
    void SetChiSquareOutput(double* map, std::size_t capacity);
    // Memory of the caller's that the following calculations write their
    // matrices into (matrix after matrix, as the file holds them) when
    // capacity (in floats) holds order x width x height of them; the caller
    // keeps it beyond the matrices' use, and the calibration never frees it.
    // Otherwise, and with null (the default), the calibration takes a block
    // of its own.
    void SetMatrixOutput(float* memory, std::size_t capacity);
    // Called on the caller's thread as rows complete, with the rows done and
    // the table's height; an empty function turns it off.
    void SetProgressCallback(std::function<void(int rowsDone, int rows)> callback);
    // Threads of the pixel loop: 0 (the default) takes every core; 1 runs the
    // loop on the caller's thread.  A caller that could not use its own
    // setting gives the count it uses instead and says why in ignoredSetting
    // (for example "SETTING is not a number"): the calculation then logs that
    // as a warning with the count.  Null says nothing.
    void SetThreadCount(int threads, const char* ignoredSetting = nullptr);
    // Threads already running that the pixel loop may fit on (the caller's
    // pool, which outlives the calculations); null, the default, lets the loop
    // start threads of its own.
    void SetThreadPool(ThreadPool* pool);

    int Width() const { return width; }
    int Height() const { return height; }
    const std::vector<float*>& CoefficientMatrices() const { return coefficientMatrices; }
    const std::vector<SurfacePair>& SurfacePairs() const { return surfacePairs; }

  private:
    std::vector<SurfacePair> surfacePairs;
    std::vector<float*> coefficientMatrices;

  public:
    int order;  // coefficients per pixel, set by the caller before the calculation

  private:
    // Begins the draft of the coefficient file for the matrices just made, and
    // has the loop write their rows to it as they become final.
    void StartDraft(PixelLoopOptions* options);

    int width;
    int height;
    double* chiSquareMap = nullptr;
    std::size_t chiSquareCapacity = 0;
    std::function<void(int, int)> progressCallback;
    int threadCount = 0;
    std::string ignoredThreadSetting;
    ThreadPool* threadPool = nullptr;
    // The matrices' memory: one block, matrix after matrix, as the file holds them.
    std::unique_ptr<float[]> matrixBlock;
    float* matrixOutput = nullptr;  // the caller's, when given
    std::size_t matrixOutputCapacity = 0;
    std::string coefficientFile;
    std::unique_ptr<coefficientfile::Draft> draft;  // of the current matrices
};

}  // namespace tablebuilder

#endif
