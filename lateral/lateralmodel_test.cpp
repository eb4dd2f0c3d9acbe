#include "lateralmodel.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "coefficientfile.h"
#include "testsupport.h"

namespace {

lateral::Model SmallModel() {
    lateral::Model m;
    m.width = 3;
    m.height = 2;
    m.boardColumns = 9;
    m.boardRows = 6;
    m.square = 20.0;
    m.reprojectionPx = 0.02;
    m.residualMm = 0.012;
    m.boardHeights = {0.0, 20.0, 35.0};
    for (int i = 0; i < 6; ++i) {
        m.a.push_back(10.0f * i);
        m.b.push_back(0.01f * i);
        m.c.push_back(-5.0f * i);
        m.d.push_back(-0.02f * i);
    }
    return m;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(LateralModel, WritesAndReadsBackEveryField) {
    testsupport::TempDir dir;
    const std::string path = dir.Path() + "/m.lat";
    const lateral::Model m = SmallModel();
    std::string error;
    ASSERT_TRUE(lateral::Write(path, m, &error)) << error;
    EXPECT_EQ(Slurp(path).substr(0, 8), "FCLATMDL");
    EXPECT_TRUE(lateral::LooksLikeModel(path));
    lateral::Model back;
    ASSERT_TRUE(lateral::Read(path, &back, &error)) << error;
    EXPECT_EQ(back.width, 3);
    EXPECT_EQ(back.height, 2);
    EXPECT_EQ(back.boardColumns, 9);
    EXPECT_EQ(back.boardRows, 6);
    EXPECT_EQ(back.square, 20.0);
    EXPECT_EQ(back.reprojectionPx, 0.02);
    EXPECT_EQ(back.residualMm, 0.012);
    EXPECT_EQ(back.boardHeights, m.boardHeights);
    EXPECT_EQ(back.note, lateral::kFrameNote);
    EXPECT_EQ(back.a, m.a);
    EXPECT_EQ(back.b, m.b);
    EXPECT_EQ(back.c, m.c);
    EXPECT_EQ(back.d, m.d);
}

TEST(LateralModel, PointsFollowTheRaysAndKeepNaN) {
    const lateral::Model m = SmallModel();
    const float heights[6] = {0.0f, 10.0f, NAN, 35.0f, -5.0f, INFINITY};
    const std::vector<float> p = lateral::PointsFromHeights(m, heights);
    ASSERT_EQ(p.size(), 18u);
    EXPECT_FLOAT_EQ(p[3 * 1 + 0], 10.0f + 0.01f * 10.0f);
    EXPECT_FLOAT_EQ(p[3 * 1 + 1], -5.0f - 0.02f * 10.0f);
    EXPECT_FLOAT_EQ(p[3 * 1 + 2], 10.0f);
    EXPECT_FLOAT_EQ(p[3 * 3 + 0], 30.0f + 0.03f * 35.0f);
    for (int i : {2, 5}) {
        EXPECT_TRUE(std::isnan(p[3 * i]) && std::isnan(p[3 * i + 1]) && std::isnan(p[3 * i + 2]));
    }
}

TEST(LateralModel, RefusesOtherFilesAndDamagedOnes) {
    testsupport::TempDir dir;
    const std::string good = dir.Path() + "/m.lat";
    std::string error;
    ASSERT_TRUE(lateral::Write(good, SmallModel(), &error)) << error;
    const std::string bytes = Slurp(good);

    // A coefficient table is not taken for a model.
    const std::string table = dir.Path() + "/t.cof";
    tablebuilder::coefficientfile::Header header;
    header.matrixCount = 1;
    header.width = 3;
    header.height = 2;
    std::vector<float> matrix(6, 1.0f);
    ASSERT_TRUE(tablebuilder::coefficientfile::Write(table.c_str(), header, {matrix.data()},
                                                     &error))
        << error;
    struct Case {
        const char* name;
        std::string content;
        const char* reason;
    };
    std::string newer = bytes;
    newer[8] = 2;
    std::string huge = bytes;
    huge[14] = 0x7f;  // width 2^23 + 3
    std::string longer = bytes + "x";
    const Case cases[] = {
        {"short", bytes.substr(0, 40), "too short"},
        {"cut", bytes.substr(0, bytes.size() - 4), "bytes long but its header"},
        {"longer", longer, "bytes long but its header"},
        {"newer", newer, "version 2"},
        {"huge", huge, "unusable size"},
        {"text", std::string("fringecal-board 1\n0 a.hxf\n") + std::string(60, '#'),
         "not a lateral model"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.Path() + "/" + c.name;
        Spit(path, c.content);
        lateral::Model m;
        EXPECT_FALSE(lateral::Read(path, &m, &error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
    }
    lateral::Model m;
    EXPECT_FALSE(lateral::Read(table, &m, &error));
    EXPECT_NE(error.find("coefficient table"), std::string::npos) << error;
    EXPECT_FALSE(lateral::LooksLikeModel(table));

    // A pipe or a folder is refused at once, without a read that would block.
    const std::string fifo = dir.Path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(lateral::Read(fifo, &m, &error));
    EXPECT_NE(error.find("is a FIFO"), std::string::npos) << error;
    EXPECT_FALSE(lateral::Read(dir.Path(), &m, &error));
    EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
}

}  // namespace
