// An engine command line: program, switches ("--name" or "--name=value") and
// arguments. Switch names are matched exactly; a missing switch reads as
// absent with an empty value.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"

class CefCommandLine : public CefBase {
public:
    // None when the engine is not the build the program was made for.
    static CefRefPtr<CefCommandLine> CreateCommandLine();

    // Words are separated by blanks; double quotes group a word.
    void InitFromString(const CefString& command_line);
    void InitFromArgv(int argc, const char* const* argv);

    CefString GetProgram() const;
    bool HasSwitches() const { return !switches_.empty(); }
    bool HasSwitch(const CefString& name) const;
    CefString GetSwitchValue(const CefString& name) const;
    std::vector<CefString> GetArguments() const;

private:
    void InitFromWords(const std::vector<std::string>& words);

    std::string program_;
    std::map<std::string, std::string> switches_;
    std::vector<std::string> arguments_;
    IMPLEMENT_REFCOUNTING(CefCommandLine);
};
