// The DocBook option reference of a program (DOCBOOK set): three fragments
// in the current directory, in the table's own order.
#include <cstdio>
#include <string>
#include <string_view>

#include "batch/framework/QELBatchInternal.h"

namespace {

constexpr const char* kAttributes = "xmlns=\"http://docbook.org/ns/docbook\" version=\"5.0\"";
constexpr const char* kXInclude = "http://www.w3.org/2001/XInclude";

// Only &, < and >, enough for text inside elements.
std::string Escape(std::string_view s) {
  std::string sOut;
  for (const char c : s) {
    switch (c) {
      case '&':
        sOut += "&amp;";
        break;
      case '<':
        sOut += "&lt;";
        break;
      case '>':
        sOut += "&gt;";
        break;
      default:
        sOut += c;
    }
  }
  return sOut;
}

class Fragment {
 public:
  Fragment(const std::string& sProgram, const char* psSuffix)
      : pFile_(std::fopen((sProgram + psSuffix).c_str(), "w")) {}
  ~Fragment() {
    if (pFile_ != nullptr) std::fclose(pFile_);
  }
  Fragment(const Fragment&) = delete;
  Fragment& operator=(const Fragment&) = delete;
  explicit operator bool() const { return pFile_ != nullptr; }
  void Line(int nIndent, const std::string& sText) {
    // The empty string printed with a width of nIndent gives that many spaces of indent.
    std::fprintf(pFile_, "%*s%s\n", nIndent, "", sText.c_str());
  }

 private:
  FILE* pFile_;
};

// Placeholder names shown in the synopsis for these letters; any other gets "option-" plus its
// letter.
const char* Replaceable(unsigned char c) {
  switch (c) {
    case 'V':
      return "volumefilter";
    case 'c':
      return "configfile";
    case 'S':
      return "logonstring";
    default:
      return nullptr;
  }
}

// These letters take a shared description by XInclude instead of an entry of their own.
const char* CommonOption(unsigned char c) {
  switch (c) {
    case 'V':
      return "../common/reference_option_volumefilter.xml";
    case 'c':
      return "../common/reference_option_config.xml";
    case 'S':
      return "../common/reference_option_server.xml";
    default:
      return nullptr;
  }
}

void WriteNameDiv(const QELBATCH_CONTROL* p, const std::string& sProgram) {
  Fragment o(sProgram, "_refnamediv.xml");
  // A fragment whose file cannot be opened is skipped without a message.
  if (!o) return;
  o.Line(0, std::string("<refnamediv ") + kAttributes + ">");
  o.Line(3, "<refname id=\"" + sProgram + ".title\">" + sProgram + "</refname>");
  o.Line(3, "<refpurpose>" + Escape(p->psDescription ? p->psDescription : "") + ".</refpurpose>");
  o.Line(0, "</refnamediv>");
}

void WriteSynopsis(const QELBATCH_CONTROL* p, const std::string& sProgram) {
  Fragment o(sProgram, "_refsynopsisdiv.xml");
  if (!o) return;
  // Without a table the synopsis holds only a sentence, with no namespace attributes.
  if (p->pArgs == nullptr) {
    o.Line(0, "<refsynopsisdiv>");
    o.Line(3, "<para>This program expects no arguments</para>");
    o.Line(0, "</refsynopsisdiv>");
    return;
  }
  o.Line(0, std::string("<refsynopsisdiv ") + kAttributes + ">");
  o.Line(3, "<cmdsynopsis>");
  o.Line(6, "<command>" + sProgram + "</command>");
  for (const QELBATCH_ARGS* a = p->pArgs; a->cChar != 0; ++a) {
    const std::string sLetter(1, static_cast<char>(a->cChar));
    if (a->psValue == nullptr) {
      o.Line(6, "<arg>-" + Escape(sLetter) + "</arg>");
      continue;
    }
    const char* psName = Replaceable(a->cChar);
    // For the letter x this gives the placeholder "option-x".
    const std::string sName = psName ? psName : "option-" + sLetter;
    o.Line(6, "<arg>-" + Escape(sLetter) + " <replaceable>" + Escape(sName) + "</replaceable></arg>");
  }
  o.Line(0, "</cmdsynopsis>");
  o.Line(0, "</refsynopsisdiv>");
}

void WriteOptions(const QELBATCH_CONTROL* p, const std::string& sProgram) {
  Fragment o(sProgram, "_options.xml");
  if (!o) return;
  if (p->pArgs == nullptr) {
    o.Line(0, "<refsect1>");
    o.Line(3, "<title>Options</title>");
    o.Line(3, "<para>This program has no options.</para>");
    o.Line(0, "</refsect1>");
    return;
  }
  o.Line(0, std::string("<refsect1 ") + kAttributes + ">");
  o.Line(3, "<title>Options</title>");
  o.Line(3, "<para>The options which apply to the " + sProgram + " command are:</para>");
  o.Line(3, "<variablelist>");
  for (const QELBATCH_ARGS* a = p->pArgs; a->cChar != 0; ++a) {
    if (const char* psHref = CommonOption(a->cChar); psHref != nullptr) {
      o.Line(0, std::string("<xi:include xmlns:xi=\"") + kXInclude + "\" href=\"" + psHref + "\"/>");
      continue;
    }
    o.Line(6, "<varlistentry>");
    o.Line(9, "<term><option>-" + Escape(std::string(1, static_cast<char>(a->cChar))) + "</option></term>");
    // A full stop is appended to each description, so descriptions should end without one.
    o.Line(9, "<listitem><para>" + Escape(a->psDescription ? a->psDescription : "") + ".</para></listitem>");
    o.Line(6, "</varlistentry>");
  }
  o.Line(0, "</variablelist>");
  o.Line(0, "</refsect1>");
}

}  // namespace

namespace qelbatch {

void WriteDocBook(QELBATCH_CONTROL* p) {
  // The same fallback name as the log file's, so the three fragments are named batch_… when no
  // program is set.
  const std::string sProgram = p->psProgram ? p->psProgram : "batch";
  WriteNameDiv(p, sProgram);
  WriteSynopsis(p, sProgram);
  WriteOptions(p, sProgram);
}

}  // namespace qelbatch
