// The QR image of a receipt: the SVG draws exactly the symbol's modules, in numeric mode.
#include "web/qr_svg.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kvitra::web {
namespace {

// The dark modules the SVG's path paints, read back as a matrix of the symbol's width.
QrMatrix Painted(const std::string& svg, int width) {
  QrMatrix painted{width, std::vector<bool>(static_cast<size_t>(width * width), false)};
  const std::regex run(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator();
       ++it) {
    const int x = std::stoi((*it)[1]) - kQrQuietModules;
    const int y = std::stoi((*it)[2]) - kQrQuietModules;
    const int length = std::stoi((*it)[3]);
    EXPECT_EQ(length, std::stoi((*it)[4]));
    EXPECT_TRUE(x >= 0 && y >= 0 && y < width && x + length <= width) << it->str();
    for (int i = 0; i < length && x + i < width; ++i)
      painted.dark[static_cast<size_t>(y * width + x + i)] = true;
  }
  return painted;
}

TEST(QrSvgTest, ThePathPaintsEveryDarkModuleAndNoOther) {
  // Long enough for version 6; a run that reaches the right edge is part of every symbol.
  const std::string digits(250, '7');
  auto matrix = EncodeNumericQr(digits);
  ASSERT_TRUE(matrix) << matrix.error().message;
  const std::string svg = DrawQrSvg(*matrix);
  EXPECT_EQ(Painted(svg, matrix->width).dark, matrix->dark);

  const int side = matrix->width + 2 * kQrQuietModules;
  EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side) + "\""),
            std::string::npos)
      << svg.substr(0, 200);
}

TEST(QrSvgTest, DigitsTakeTheSmallestSymbol) {
  // 250 digits fit version 6 (41 modules) in numeric mode at level M; as bytes they would need
  // version 11 (61 modules).
  auto matrix = EncodeNumericQr(std::string(250, '1'));
  ASSERT_TRUE(matrix) << matrix.error().message;
  EXPECT_EQ(matrix->width, 41);
}

TEST(QrSvgTest, TextsThatAreNotAQrText) {
  for (std::string text : {std::string(), std::string("12a4"), std::string(6000, '1')}) {
    auto matrix = EncodeNumericQr(text);
    EXPECT_FALSE(matrix) << text.substr(0, 10);
  }
}

}  // namespace
}  // namespace kvitra::web
