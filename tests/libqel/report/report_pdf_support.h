// PDF report test support: Debian's readers (poppler's pdfinfo, pdftotext,
// pdffonts and pdftoppm, qpdf, zbarimg) run on the files the reports write,
// and the pixels of a page rendered to PPM.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libqel/report/report_support.h"

inline const char* const kPDFVariables[] = {
    "KADUPDFENCODING", "KADUPDFLOGOPATH", "KADUPDFORIENTATION", "KADUPDFPAGESIZE", "KADUPDFCOLORHDR",
    "KADUPDFCOLORHDR001", "KADUPDFFONTTITLE", "KADUPDFFONTBODY", "KADUPDFFONTTT", "KADUPDFBLANKPAGETEXT"};

// The report environment without any PDF variable, and PDF as the format.
class PDFEnvironment : public ReportEnvironment {
 public:
  PDFEnvironment() {
    for (const char* psName : kPDFVariables) unsetenv(psName);
    set("KADUREPORTFORMAT", "pdf");
  }
  ~PDFEnvironment() {
    for (const char* psName : kPDFVariables) unsetenv(psName);
  }
};

struct CommandResult {
  int nExit;
  std::string sOutput;  // standard output only
};

// Runs a shell command line (arguments quoted by the caller).
inline CommandResult RunCommand(const std::string& sCommand) {
  CommandResult o{-1, ""};
  std::fflush(nullptr);
  if (FILE* p = popen((sCommand + " 2>/dev/null").c_str(), "r")) {
    char sBuffer[4096];
    size_t n;
    while ((n = fread(sBuffer, 1, sizeof(sBuffer), p)) > 0) o.sOutput.append(sBuffer, n);
    const int nStatus = pclose(p);
    o.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  }
  return o;
}

inline std::string Quoted(const std::string& s) {
  std::string t = "'";
  for (char c : s) t += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return t + "'";
}

// The value of one "Name: value" line of pdfinfo.
inline std::string PDFInfo(const std::string& sPath, const std::string& sField) {
  const std::string sOut = RunCommand("pdfinfo " + Quoted(sPath)).sOutput;
  const size_t n = sOut.find(sField + ":");
  if (n == std::string::npos) return "";
  size_t b = n + sField.size() + 1;
  while (b < sOut.size() && sOut[b] == ' ') ++b;
  return sOut.substr(b, sOut.find('\n', b) - b);
}

// The text of one page (0: all), in layout order.
inline std::string PDFText(const std::string& sPath, int nPage = 0) {
  std::string sRange = nPage ? " -f " + std::to_string(nPage) + " -l " + std::to_string(nPage) : "";
  return RunCommand("pdftotext -layout" + sRange + " " + Quoted(sPath) + " -").sOutput;
}

// A page rendered as binary PPM (P6): pixel (x, y) from the top left.
struct Pixmap {
  int nWidth = 0, nHeight = 0;
  std::vector<unsigned char> oData;
  struct RGB {
    int r, g, b;
  };
  RGB at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * nWidth + x) * 3;
    return {oData[i], oData[i + 1], oData[i + 2]};
  }
  // The pixel under a point of the page (PDF points from the lower left).
  RGB atPoint(double x, double y, int nDPI, double fPageHeight) const {
    return at(static_cast<int>(x * nDPI / 72.0), static_cast<int>((fPageHeight - y) * nDPI / 72.0));
  }
};

inline Pixmap ReadPPM(const std::string& sPath) {
  Pixmap o;
  std::ifstream f(sPath, std::ios::binary);
  std::string sMagic;
  int nMax = 0;
  f >> sMagic >> o.nWidth >> o.nHeight >> nMax;
  f.get();
  if (sMagic != "P6" || nMax != 255) return {};
  o.oData.resize(static_cast<size_t>(o.nWidth) * o.nHeight * 3);
  f.read(reinterpret_cast<char*>(o.oData.data()), static_cast<std::streamsize>(o.oData.size()));
  return o;
}

// Renders one page with pdftoppm at nDPI into sFolder and reads it.
inline Pixmap RenderPage(const std::string& sPDF, int nPage, int nDPI, const TempFolder& oFolder) {
  const std::string sStem = oFolder.file("page" + std::to_string(nPage) + "-" + std::to_string(nDPI));
  RunCommand("pdftoppm -singlefile -r " + std::to_string(nDPI) + " -f " + std::to_string(nPage) + " -l " +
             std::to_string(nPage) + " " + Quoted(sPDF) + " " + Quoted(sStem));
  return ReadPPM(sStem + ".ppm");
}

// Counts occurrences of a text.
inline size_t CountOf(const std::string& sText, const std::string& sWhat) {
  size_t n = 0;
  for (size_t i = sText.find(sWhat); i != std::string::npos; i = sText.find(sWhat, i + 1)) ++n;
  return n;
}
