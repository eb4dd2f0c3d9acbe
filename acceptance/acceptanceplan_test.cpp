/*
 * Tests the plan parser, the cloud reader and the evaluation that joins them. Parser cases are
 * plain strings; cloud cases are small .npy and .ply files written to a temporary folder, some of
 * them malformed on purpose. The evaluation test builds synthetic sphere and plate clouds whose
 * errors are known beforehand, writes plans beside them and goes through ReadPlan and EvaluatePlan
 * as a real run would. The last test pins down how single figures compare with their limits.
 */
#include "acceptanceplan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cloudinput.h"
#include "npy.h"
#include "testsupport.h"

namespace acceptance {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// The shape's product must equal the number of values, which is not checked here. The fortran flag
// only marks the storage order: the caller passes values already laid out column by column.
void WriteNpy(const std::string& path, std::vector<std::size_t> shape,
              const std::vector<double>& values, bool fortran = false) {
    npy::Array a;
    a.type = npy::DType::Float64;
    a.shape = std::move(shape);
    a.fortranOrder = fortran;
    // A Float64 takes 8 bytes.
    a.data.resize(values.size() * 8);
    std::memcpy(a.data.data(), values.data(), a.data.size());
    std::string error;
    ASSERT_TRUE(npy::Write(path, a, &error)) << error;
}

// A sphere of radius 10 at `centre` above a plane z = 0, seen from above on a
// 0.5 mm grid, as a rows x columns x 3 cloud; the sphere's radius grows by
// `bump` on its top quarter (a form error of about that much).
std::vector<double> SphereCloud(double cx, double bump, std::size_t* rows, std::size_t* cols) {
    *rows = 81;
    *cols = 121;
    std::vector<double> v;
    // Rows on the outside and columns on the inside give the order that the shape {81, 121, 3}
    // expects. The grid runs from -30 to 30 in x (120 steps of 0.5) and from -20 to 20 in y (80
    // steps).
    for (std::size_t r = 0; r < *rows; ++r) {
        for (std::size_t c = 0; c < *cols; ++c) {
            const double x = -30.0 + 0.5 * static_cast<double>(c);
            const double y = -20.0 + 0.5 * static_cast<double>(r);
            const double rho2 = (x - cx) * (x - cx) + y * y;
            double z = 0.0;
            // rho2 is the squared distance from the sphere's axis, so 100 is the edge of the
            // radius 10; points outside it stay on the plane.
            if (rho2 < 100.0) {
                // The raised part reaches to a distance of 5 from the axis, a quarter of the
                // sphere's area as seen from above.
                const double radius = rho2 < 25.0 ? 10.0 + bump : 10.0;
                // The centre is at z = 12, so the top is at 22, or at 22.05 with a bump of 0.05.
                // The inner max guards the square root against a negative argument.
                z = std::max(0.0, 12.0 + std::sqrt(std::max(0.0, radius * radius - rho2)));
            }
            v.insert(v.end(), {x, y, z});
        }
    }
    return v;
}

TEST(ParsePlan, ReadsLimitsAndPositions) {
    Plan plan;
    std::string error;
    ASSERT_TRUE(ParsePlan("fringecal-plan 1\n"
                          "# limits in mm\n"
                          "limit PF 0.05\n"
                          "limit SD 0.06   # |SD|\n"
                          "sphere 20 a.npy\n"
                          "\n"
                          "ballbar 20.0 60.5 clouds/bar one.npy\n"
                          "plate /abs/plate.ply\n",
                          "plans", &plan, &error))
        << error;
    EXPECT_EQ(plan.limits[static_cast<int>(FigureName::PF)], 0.05);
    // The plan gives no limit for PS, which must show as NaN and not as 0, since 0 would be a real
    // limit.
    EXPECT_TRUE(std::isnan(plan.limits[static_cast<int>(FigureName::PS)]));
    EXPECT_EQ(plan.limits[static_cast<int>(FigureName::SD)], 0.06);
    ASSERT_EQ(plan.positions.size(), 3u);
    EXPECT_EQ(plan.positions[0].artefact, Artefact::Sphere);
    EXPECT_EQ(plan.positions[0].path, "plans/a.npy");
    EXPECT_EQ(plan.positions[1].artefact, Artefact::BallBar);
    EXPECT_EQ(plan.positions[1].distance, 60.5);
    // The space belongs to the name, and the name is kept as written, apart from the path with its
    // folder.
    EXPECT_EQ(plan.positions[1].cloud, "clouds/bar one.npy");
    EXPECT_EQ(plan.positions[1].line, 7);
    EXPECT_EQ(plan.positions[2].path, "/abs/plate.ply");
}

TEST(ParsePlan, RefusesMalformedPlansNamingTheLine) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "line 1: an empty plan"},
        {"fringecal-plan 2\nsphere 20 a.npy\n", "line 1: the plan's format version 2 is newer"},
        {"fringecal-recordings 1\nsphere 20 a.npy\n", "line 1: a plan starts with"},
        {"fringecal-plan 1\nlimit PX 0.1\nsphere 20 a.npy\n", "line 2: unknown figure 'PX'"},
        {"fringecal-plan 1\nlimit PF -1\nsphere 20 a.npy\n", "line 2: expected \"limit"},
        {"fringecal-plan 1\nsphere twenty a.npy\n", "line 2: the diameter must be"},
        {"fringecal-plan 1\nballbar 20 a.npy\n", "line 2: the distance must be"},
        {"fringecal-plan 1\nplate\n", "line 2: the line names no cloud"},
        {"fringecal-plan 1\ncylinder 5 a.npy\n", "line 2: unknown line 'cylinder'"},
        {"fringecal-plan 1\nlimit F 0.1\n", "line 2: the plan names no position"},
    };
    for (const auto& c : cases) {
        Plan plan;
        std::string error;
        EXPECT_FALSE(ParsePlan(c.text, "", &plan, &error)) << c.text;
        // The message must begin with the expected text, line number included; what follows is
        // free.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
    }
}

TEST(ReadCloud, ReadsOrganisedListedAndPlyClouds) {
    TempDir dir;
    // The NaN is the z of the third point. It must come back as a point of its own, for dropping
    // it would shift the points behind it.
    const std::vector<double> xyz = {1, 2, 3, 4, 5, 6, 7, 8, NAN, 10, 11, 12};
    WriteNpy(dir.File("grid.npy"), {2, 2, 3}, xyz);
    WriteNpy(dir.File("list.npy"), {4, 3}, xyz);
    // The same list stored column by column.
    WriteNpy(dir.File("fortran.npy"), {4, 3}, {1, 4, 7, 10, 2, 5, 8, 11, 3, 6, NAN, 12}, true);
    // Five columns: the first three are the point.
    WriteNpy(dir.File("wide.npy"), {2, 5}, {1, 2, 3, 0, 9, 4, 5, 6, 1, 9});
    // The vertex has properties before and after the coordinates and mixes float with double, so a
    // reader has to work out offsets from the header: 1 + 4 + 4 + 8 + 4 = 21 bytes a vertex. The
    // face element is empty but has a list property, which must not upset the header's parsing.
    std::string binary =
        "ply\nformat binary_little_endian 1.0\ncomment test\nelement vertex 2\n"
        "property uchar red\nproperty float x\nproperty float y\nproperty double z\n"
        "property float quality\nelement face 0\nproperty list uchar int vertex_indices\n"
        "end_header\n";
    for (int k = 0; k < 2; ++k) {
        const unsigned char red = 200;
        const float x = 1.5f + 3 * k, y = 2.5f + 3 * k, quality = 1.0f;
        const double z = 3.5 + 3 * k;
        // The fields are appended one at a time, since a struct copied whole could contain padding
        // that the format does not have.
        binary.append(reinterpret_cast<const char*>(&red), 1);
        binary.append(reinterpret_cast<const char*>(&x), 4);
        binary.append(reinterpret_cast<const char*>(&y), 4);
        binary.append(reinterpret_cast<const char*>(&z), 8);
        binary.append(reinterpret_cast<const char*>(&quality), 4);
    }
    WriteFile(dir.File("binary.ply"), binary);
    // The properties are listed as z, y, x and the extension is in capitals: the row "6 5 4" must
    // give x = 4 and z = 6.
    WriteFile(dir.File("ascii.PLY"),
              "ply\nformat ascii 1.0\nelement vertex 2\nproperty float z\nproperty float y\n"
              "property float x\nend_header\n3 2 1\n6 5 4\n");

    Cloud cloud;
    std::string error;
    ASSERT_TRUE(ReadCloud(dir.File("grid.npy"), &cloud, &error)) << error;
    // A three-dimensional array keeps its grid, whereas the lists below report 0 rows.
    EXPECT_EQ(cloud.rows, 2u);
    EXPECT_EQ(cloud.cols, 2u);
    ASSERT_EQ(cloud.points.size(), 4u);
    EXPECT_EQ(cloud.points[3].z, 12.0);
    EXPECT_TRUE(std::isnan(cloud.points[2].z));
    // Both files hold the same points, so the same checks show that the column order was undone: x
    // of the second point is 4, y of the last is 11.
    for (const char* name : {"list.npy", "fortran.npy"}) {
        ASSERT_TRUE(ReadCloud(dir.File(name), &cloud, &error)) << error;
        EXPECT_EQ(cloud.rows, 0u);
        ASSERT_EQ(cloud.points.size(), 4u) << name;
        EXPECT_EQ(cloud.points[1].x, 4.0) << name;
        EXPECT_EQ(cloud.points[3].y, 11.0) << name;
        EXPECT_TRUE(std::isnan(cloud.points[2].z)) << name;
    }
    ASSERT_TRUE(ReadCloud(dir.File("wide.npy"), &cloud, &error)) << error;
    // The second row is 4, 5, 6, 1, 9, so z = 6 shows that the step between points is five values
    // and not three.
    EXPECT_EQ(cloud.points[1].z, 6.0);
    ASSERT_TRUE(ReadCloud(dir.File("binary.ply"), &cloud, &error)) << error;
    ASSERT_EQ(cloud.points.size(), 2u);
    EXPECT_EQ(cloud.points[1].x, 4.5);
    EXPECT_EQ(cloud.points[1].z, 6.5);
    ASSERT_TRUE(ReadCloud(dir.File("ascii.PLY"), &cloud, &error)) << error;
    EXPECT_EQ(cloud.points[1].x, 4.0);
    EXPECT_EQ(cloud.points[1].z, 6.0);
}

TEST(ReadCloud, RefusesWhatIsNoCloud) {
    TempDir dir;
    WriteNpy(dir.File("map.npy"), {2, 2}, {1, 2, 3, 4});
    // The header announces a million vertices but ten bytes follow.
    WriteFile(dir.File("short.ply"),
              "ply\nformat binary_little_endian 1.0\nelement vertex 1000000\nproperty float x\n"
              "property float y\nproperty float z\nend_header\n0123456789");
    // Twelve bytes are just enough for one vertex of three floats, so the refusal must come from
    // the byte order and not from the length.
    WriteFile(dir.File("big.ply"),
              "ply\nformat binary_big_endian 1.0\nelement vertex 1\nproperty float x\n"
              "property float y\nproperty float z\nend_header\n012345678901");
    WriteFile(dir.File("noz.ply"),
              "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
              "end_header\n1 2\n");
    // Opening a FIFO for reading normally waits for a writer, so a reader that did not avoid this
    // would hang the test.
    ASSERT_EQ(mkfifo(dir.File("fifo.npy").c_str(), 0600), 0);
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"map.npy", "a cloud is a rows x columns x 3 or an N x 3 array"},
        {"short.ply", "shorter than the vertices its header announces"},
        {"big.ply", "format binary_big_endian"},
        {"noz.ply", "the vertices lack x, y or z"},
        {"fifo.npy", "is not a regular file"},
        {"missing.npy", "cannot open"},
        {"cloud.txt", "a cloud is a .npy or a .ply file"},
    };
    // missing.npy and cloud.txt are never created: the first tests the failed open, the second
    // that the extension is judged even without a file.
    for (const auto& c : cases) {
        Cloud cloud;
        std::string error;
        EXPECT_FALSE(ReadCloud(dir.File(c.name), &cloud, &error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

TEST(EvaluatePlan, GivesEachPositionsFiguresAndFailsBeyondALimit) {
    TempDir dir;
    std::size_t rows = 0, cols = 0;
    WriteNpy(dir.File("round.npy"), {81, 121, 3}, SphereCloud(0.0, 0.0, &rows, &cols));
    // A bump of 0.05 mm on the top: PF about 0.05.
    WriteNpy(dir.File("bumped.npy"), {81, 121, 3}, SphereCloud(0.0, 0.05, &rows, &cols));
    std::vector<double> plate;
    // A 20 x 20 plate tilted along x: z rises by 0.19 in all, far more than the F limit of 0.01.
    // It passes only if flatness is measured from the fitted plane and not from the heights.
    for (int k = 0; k < 400; ++k)
        plate.insert(plate.end(), {1.0 * (k % 20), 1.0 * (k / 20), 0.5 + 0.01 * (k % 20)});
    WriteNpy(dir.File("plate.npy"), {400, 3}, plate);
    const std::string head = "fringecal-plan 1\nlimit PF 0.02\nlimit PS 0.02\nlimit F 0.01\n";
    // The clouds are named without a folder, so they are found only when ReadPlan resolves them
    // from the plan's own folder.
    WriteFile(dir.File("good.plan"), head + "sphere 20 round.npy\nplate plate.npy\n");
    WriteFile(dir.File("bad.plan"), head + "sphere 20 bumped.npy\nplate plate.npy\n");

    Plan plan;
    std::string error;
    ASSERT_TRUE(ReadPlan(dir.File("good.plan"), &plan, &error)) << error;
    PlanResult result = EvaluatePlan(plan);
    EXPECT_TRUE(result.pass);
    ASSERT_EQ(result.positions.size(), 2u);
    ASSERT_EQ(result.positions[0].figures.size(), 2u);
    EXPECT_EQ(result.positions[0].figures[0].name, FigureName::PF);
    // The points lie on an exact sphere, so what remains is rounding error.
    EXPECT_LT(result.positions[0].figures[0].value, 1e-9);
    EXPECT_EQ(result.positions[1].figures[0].name, FigureName::F);
    EXPECT_LT(result.positions[1].figures[0].value, 1e-9);

    ASSERT_TRUE(ReadPlan(dir.File("bad.plan"), &plan, &error)) << error;
    result = EvaluatePlan(plan);
    EXPECT_FALSE(result.pass);
    EXPECT_FALSE(result.positions[0].pass);
    // The bump of 0.05 must appear in PF well above the limit of 0.02; the bound is loose because
    // the fit takes up part of the bump.
    EXPECT_GT(result.positions[0].figures[0].value, 0.03);
    EXPECT_FALSE(result.positions[0].figures[0].within);
    // The plate comes after the failed sphere and is still measured and judged by itself.
    EXPECT_TRUE(result.positions[1].pass);

    // A cloud that is missing fails its position with the reason.
    WriteFile(dir.File("missing.plan"), head + "sphere 20 nowhere.npy\n");
    // Reading the plan succeeds although the cloud is missing, because clouds are opened only
    // during evaluation.
    ASSERT_TRUE(ReadPlan(dir.File("missing.plan"), &plan, &error)) << error;
    result = EvaluatePlan(plan);
    EXPECT_FALSE(result.pass);
    EXPECT_NE(result.positions[0].problem.find("cannot open"), std::string::npos);
}

TEST(WithinLimit, ComparesRangesAndAbsoluteErrors) {
    // Equal to the limit in magnitude, hence still within it.
    EXPECT_TRUE(WithinLimit(FigureName::PS, -0.02, 0.02));
    EXPECT_FALSE(WithinLimit(FigureName::PS, -0.021, 0.02));
    // SD is far above its limit here on the positive side, where the PS cases test the negative
    // side.
    EXPECT_FALSE(WithinLimit(FigureName::SD, 0.5, 0.1));
    EXPECT_TRUE(WithinLimit(FigureName::F, 0.5, std::nan("")));
    EXPECT_FALSE(WithinLimit(FigureName::PF, 0.03, 0.02));
}

}  // namespace
}  // namespace acceptance
