// The page QR code, read from the rendered page by zbar and compared module
// by module with the symbol qrcodegen builds for the same text.
#include <gtest/gtest.h>
#include <qrcodegen.h>

#include <string>
#include <vector>

#include "QEL/QELReport.h"
#include "libqel/report/report_pdf_support.h"

namespace {

constexpr const char* kInventoryQR = "3;Inventory;Tuesday, November 14, 2023 - 22:13:20";
// Letter portrait: the square's lower left corner and width.
constexpr double kPageHeight = 792, kQRLeft = 612 - 90 - 10, kQRBottom = 792 - 90, kQRWidth = 80;

std::string Report(const TempFolder& t, const std::string& sTitle, int nRecords) {
  const std::string sPath = t.file("qr.pdf");
  QELREPORT_CONTROL o;
  QELReport_Init(&o, nullptr);
  o.setoutputfile(&o, sPath.c_str());
  o.addcolumn(&o, 10, "Volume", 0);
  o.printheader(&o, nullptr, sTitle.c_str(), nullptr);
  for (int i = 0; i < nRecords; ++i) o.print(&o, "V%d", i);
  o.printfooter(&o);
  EXPECT_EQ(QELReport_Term(&o), 1);
  return sPath;
}

}  // namespace

TEST(QELReportPDFQR, ZbarReadsThePageNumberTitleAndTime) {
  PDFEnvironment env;
  TempFolder t;
  const std::string sPath = Report(t, "Inventory", 120);  // 54 rows a page
  ASSERT_EQ(PDFInfo(sPath, "Pages"), "3");
  for (int nDPI : {72, 150}) {
    const std::string sImage = t.file("page3-" + std::to_string(nDPI));
    RunCommand("pdftoppm -singlefile -r " + std::to_string(nDPI) + " -f 3 -l 3 " + Quoted(sPath) + " " +
               Quoted(sImage));
    const CommandResult r = RunCommand("zbarimg --nodbus --raw -q " + Quoted(sImage + ".ppm"));
    EXPECT_EQ(r.nExit, 0) << nDPI;
    EXPECT_EQ(r.sOutput, std::string(kInventoryQR) + "\n") << nDPI;
  }
}

TEST(QELReportPDFQR, ModulesAreNotMirrored) {
  PDFEnvironment env;
  TempFolder t;
  const std::string sPath = Report(t, "Inventory", 120);
  const Pixmap pm = RenderPage(sPath, 3, 150, t);
  ASSERT_GT(pm.nWidth, 0);
  std::vector<uint8_t> oSymbol(qrcodegen_BUFFER_LEN_MAX), oWork(qrcodegen_BUFFER_LEN_MAX);
  ASSERT_TRUE(qrcodegen_encodeText(kInventoryQR, oWork.data(), oSymbol.data(), qrcodegen_Ecc_MEDIUM,
                                   qrcodegen_VERSION_MIN, qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, true));
  const int n = qrcodegen_getSize(oSymbol.data());
  const double m = (kQRWidth - 10) / n;
  int nWrong = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const Pixmap::RGB c =
          pm.atPoint(kQRLeft + 5 + (x + 0.5) * m, kQRBottom + 5 + (kQRWidth - 10) - (y + 0.5) * m, 150, kPageHeight);
      const bool bDark = c.r < 128;
      if (bDark != qrcodegen_getModule(oSymbol.data(), x, y)) ++nWrong;
    }
  EXPECT_EQ(nWrong, 0);
  // Finder patterns: dark corners top left, top right and bottom left; the
  // bottom right corner module is light.
  auto Corner = [&](int x, int y) {
    return pm.atPoint(kQRLeft + 5 + (x + 0.5) * m, kQRBottom + 5 + (kQRWidth - 10) - (y + 0.5) * m, 150, kPageHeight).r <
           128;
  };
  EXPECT_TRUE(Corner(0, 0));
  EXPECT_TRUE(Corner(n - 1, 0));
  EXPECT_TRUE(Corner(0, n - 1));
  EXPECT_FALSE(Corner(n - 1, n - 1));
  // The white margin around the symbol.
  for (double d : {1.5, 3.5})
    EXPECT_EQ(pm.atPoint(kQRLeft + d, kQRBottom + 40, 150, kPageHeight).r, 255) << d;
}

TEST(QELReportPDFQR, TextTooLongForASymbolLeavesAWhiteSquare) {
  PDFEnvironment env;
  TempFolder t;
  const std::string sPath = Report(t, std::string(3000, 'T'), 2);
  const Pixmap pm = RenderPage(sPath, 1, 72, t);
  ASSERT_GT(pm.nWidth, 0);
  int nDark = 0;
  for (int y = 1; y < kQRWidth - 1; ++y)
    for (int x = 1; x < kQRWidth - 1; ++x)
      if (pm.atPoint(kQRLeft + x, kQRBottom + y, 72, kPageHeight).r < 250) ++nDark;
  EXPECT_EQ(nDark, 0);
  // The rest of the page is drawn.
  EXPECT_NE(PDFText(sPath).find("Page 1"), std::string::npos);
}
