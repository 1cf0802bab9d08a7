/*
 * Turns layout XML, given inline or as the name of a resource, into a tree of controls. Create
 * gets the text, checks its nesting, parses it with TinyXML and hands a Window's fonts and default
 * attributes to the manager. That comes before Build, which reads the defaults while it creates
 * the controls recursively. The Window's own attributes follow once the tree stands, and joining a
 * parent comes last. A failure returns null with the reason in m_sError. EscapeLayoutText prepares
 * plain text for placing in such a layout.
 */
#include "platform/duilib/ui_builder.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/duilib/ui_controls.h"
#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_list.h"
#include "platform/duilib/ui_manager.h"

namespace DuiLib {
namespace {

// Deepest nesting of a layout. The XML parser and the build recurse per
// level, so a hostile layout nested thousands deep is refused before parsing.
constexpr int kMaxLayoutDepth = 256;

// Whether the elements of text nest deeper than limit. Comments, CDATA,
// declarations and quoted attribute values are skipped; the parser judges
// the rest.
bool NestsDeeperThan(const std::string& text, int limit) {
    // Counts the elements open at i. In <a><b/></a> it goes to 1 at <a>, stays there for the
    // self-closed <b/> and returns to 0 at </a>.
    int depth = 0;
    size_t i = 0;
    const size_t n = text.size();
    auto skipPast = [&](const char* end) {
        const size_t at = text.find(end, i);
        // Without an end mark the scan jumps to the end of the text, which finishes the loop.
        i = at == std::string::npos ? n : at + std::strlen(end);
    };
    while (i < n) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        // Comments and CDATA are tested before the general "<!" case because their content may
        // hold '>' or whole tags, where that case would stop too early.
        if (text.compare(i, 4, "<!--") == 0) {
            skipPast("-->");
        } else if (text.compare(i, 9, "<![CDATA[") == 0) {
            skipPast("]]>");
        } else if (i + 1 < n && (text[i + 1] == '!' || text[i + 1] == '?')) {
            skipPast(">");
        } else if (i + 1 < n && text[i + 1] == '/') {
            // Stray closing tags must not take the depth below 0, or they would offset real
            // nesting that follows.
            if (depth > 0) --depth;
            skipPast(">");
        } else {
            // An opening tag: find its end outside quotes.
            char quote = 0;
            size_t j = i + 1;
            for (; j < n; ++j) {
                const char c = text[j];
                // Inside quotes just the same quote character ends the value, so neither the
                // apostrophe in "it's" nor the '>' in "a>b" ends anything.
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // The tag has no end; the scan stops here and the parser reports the error.
            if (j >= n) break;
            // A '/' right before '>' marks a self-closed element. The && then skips the increment,
            // so such a tag opens no level.
            if (text[j - 1] != '/' && ++depth > limit) return true;
            i = j + 1;
        }
    }
    return false;
}

// Elements of a layout that describe the window rather than a control.
bool IsResourceElement(const std::string& name) {
    return name == "Font" || name == "Default" || name == "Image";
}

// Shared by all levels of one Build run. The callback and manager are borrowed and may be null.
// The level that fails first writes error, and Create reads it once null has come back up.
struct BuildContext {
    IDialogBuilderCallback* callback = nullptr;
    CPaintManagerUI* manager = nullptr;
    CDuiString error;
};

void ApplyResourceElement(const TiXmlElement* e, CPaintManagerUI* pm) {
    // Without a manager there is nowhere to keep fonts and defaults, yet the controls can still be
    // built.
    if (!pm) return;
    const std::string name = e->Value();
    if (name == "Font") {
        // Attributes that are absent leave the name and size as TFontInfo sets them.
        TFontInfo info;
        if (const char* v = e->Attribute("name")) info.sFontName = v;
        if (const char* v = e->Attribute("size")) info.iSize = std::atoi(v);
        info.bBold = ParseBool(e->Attribute("bold"));
        info.bUnderline = ParseBool(e->Attribute("underline"));
        info.bItalic = ParseBool(e->Attribute("italic"));
        pm->AddFont(info);
        if (ParseBool(e->Attribute("default"))) pm->SetDefaultFont(info);
    } else if (name == "Default") {
        const char* control = e->Attribute("name");
        const char* value = e->Attribute("value");
        if (control && value) pm->AddDefaultAttributeList(control, value);
    }
}

// Returns a new control with its children, owned by the caller, or null with ctx.error set. On
// failure each level deletes its own control before returning, so nothing half-built reaches
// Create.
CControlUI* Build(const TiXmlElement* e, BuildContext& ctx) {
    const std::string cls = e->Value();
    // Built-in classes come first, so the callback is asked just for names that
    // CreateBuiltinControl does not know and cannot replace a built-in one.
    CControlUI* control = CDialogBuilder::CreateBuiltinControl(cls.c_str());
    if (!control && ctx.callback) control = ctx.callback->CreateControl(cls.c_str());
    if (!control) {
        ctx.error = CDuiString("unknown control class \"") + cls.c_str() + "\" at line " +
                    std::to_string(e->Row()).c_str();
        return nullptr;
    }
    // Class defaults go in before the element's own attributes, so a value written on the element
    // is set later than the default.
    if (ctx.manager) {
        const CDuiString defaults = ctx.manager->GetDefaultAttributeList(cls.c_str());
        if (!defaults.IsEmpty()) control->ApplyAttributeList(defaults);
    }
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
        control->SetAttribute(a->Name(), a->Value());
    }
    // Null for a control that cannot hold others. That becomes an error just when a child element
    // turns up, so a childless Label is fine.
    auto* container = static_cast<CContainerUI*>(control->GetInterface("IContainer"));
    for (const TiXmlElement* child = e->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        // Resource elements inside a control are passed over; they take effect as direct children
        // of the Window.
        if (IsResourceElement(child->Value())) continue;
        if (!container) {
            ctx.error = CDuiString("control \"") + cls.c_str() + "\" cannot hold \"" +
                        child->Value() + "\"";
            delete control;
            return nullptr;
        }
        // A child is finished, with its attributes and its own children, before it is added here.
        CControlUI* built = Build(child, ctx);
        if (!built) {
            delete control;
            return nullptr;
        }
        container->Add(built);
    }
    return control;
}

}  // namespace

// Makes text fit for an attribute value or element content: a<b & "c" becomes a&lt;b &amp;
// &quot;c&quot;. Null gives an empty string.
CDuiString EscapeLayoutText(LPCTSTR text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        const char c = *p;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            // Line breaks and tabs become character references because XML attribute rules turn
            // literal ones into spaces.
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                out += "&#9;";
                break;
            default:
                // Drops the remaining control characters, which XML 1.0 does not allow. The cast
                // keeps UTF-8 bytes from 0x80 up, which would be negative and fail the test where
                // char is signed.
                if (static_cast<unsigned char>(c) >= 0x20) out += c;
                break;
        }
    }
    return out;
}

// Names must match exactly, case included. Null or an unknown name gives null, which sends Build
// on to the callback; otherwise the caller owns the new control.
CControlUI* CDialogBuilder::CreateBuiltinControl(LPCTSTR pstrClass) {
    const std::string cls = pstrClass ? pstrClass : "";
    if (cls == "Control") return new CControlUI;
    if (cls == "Container") return new CContainerUI;
    if (cls == "VerticalLayout") return new CVerticalLayoutUI;
    if (cls == "HorizontalLayout") return new CHorizontalLayoutUI;
    if (cls == "TabLayout") return new CTabLayoutUI;
    if (cls == "Label") return new CLabelUI;
    if (cls == "Text") return new CTextUI;
    if (cls == "Button") return new CButtonUI;
    if (cls == "Option") return new COptionUI;
    if (cls == "CheckBox") return new CCheckBoxUI;
    if (cls == "Progress") return new CProgressUI;
    if (cls == "Edit") return new CEditUI;
    if (cls == "RichEdit") return new CRichEditUI;
    if (cls == "List") return new CListUI;
    if (cls == "ListLabelElement") return new CListLabelElementUI;
    if (cls == "ListContainerElement") return new CListContainerElementUI;
    if (cls == "NativeControl") return new CNativeControlUI;
    return nullptr;
}

// The unnamed second parameter is ignored. The callback, manager and parent may each be null.
// Without a parent the returned root belongs to the caller; with one it has already been added
// there.
CControlUI* CDialogBuilder::Create(STRINGorID xml, LPCTSTR, IDialogBuilderCallback* pCallback,
                                   CPaintManagerUI* pManager, CControlUI* pParent) {
    // Clears the message of an earlier call, so after a success the error is empty.
    m_sError.Empty();
    if (xml.IsId()) {
        m_sError = "layouts by resource id are not supported";
        return nullptr;
    }
    // Leading white space is skipped so that inline XML starting with a line break is still known
    // by its '<'. Other text is taken as a resource name.
    const char* source = xml.GetString();
    while (*source && std::isspace(static_cast<unsigned char>(*source))) ++source;
    std::string text;
    if (*source == '<') {
        text = source;
    } else if (!*source) {
        m_sError = "no layout given";
        return nullptr;
    } else if (!CPaintManagerUI::LoadResource(source, text)) {
        m_sError = CDuiString("cannot read layout \"") + source + "\"";
        return nullptr;
    }

    if (NestsDeeperThan(text, kMaxLayoutDepth)) {
        m_sError = CDuiString("layout nested deeper than ") +
                   std::to_string(kMaxLayoutDepth).c_str() + " levels";
        return nullptr;
    }
    TiXmlDocument doc;
    // Naming the encoding keeps TinyXML from choosing one by the XML declaration; the controls
    // expect UTF-8.
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) {
        m_sError = CDuiString("malformed layout: ") + doc.ErrorDesc() + " at line " +
                   std::to_string(doc.ErrorRow()).c_str();
        return nullptr;
    }
    const TiXmlElement* top = doc.RootElement();
    if (!top) {
        m_sError = "malformed layout: no element";
        return nullptr;
    }

    BuildContext ctx;
    ctx.callback = pCallback;
    ctx.manager = pManager;
    // A layout need not have a Window: any other top element is itself the root control.
    const TiXmlElement* controlElement = top;
    const bool isWindow = std::strcmp(top->Value(), "Window") == 0;
    if (isWindow) {
        controlElement = nullptr;
        // Runs through all children, so a Font or Default written after the control is still
        // applied before Build starts. The first element that is not a resource becomes the root
        // control; later ones are ignored.
        for (const TiXmlElement* e = top->FirstChildElement(); e; e = e->NextSiblingElement()) {
            if (IsResourceElement(e->Value())) {
                ApplyResourceElement(e, pManager);
            } else if (!controlElement) {
                controlElement = e;
            }
        }
        if (!controlElement) {
            m_sError = "the window holds no control";
            return nullptr;
        }
    }
    CControlUI* root = Build(controlElement, ctx);
    if (!root) {
        m_sError = ctx.error;
        return nullptr;
    }
    // Runs after Build, so a layout whose controls fail leaves the manager's size, caption and
    // colours as they were; its fonts and defaults are already registered by then. Attribute names
    // not listed here are skipped.
    if (isWindow && pManager) {
        for (const TiXmlAttribute* a = top->FirstAttribute(); a; a = a->Next()) {
            const std::string name = a->Name();
            if (name == "size") {
                const SIZE s = ParseSize(a->Value());
                pManager->SetInitSize(s.cx, s.cy);
            } else if (name == "caption") {
                pManager->SetCaptionRect(ParseRect(a->Value()));
            } else if (name == "mininfo") {
                const SIZE s = ParseSize(a->Value());
                pManager->SetMinInfo(s.cx, s.cy);
            } else if (name == "maxinfo") {
                const SIZE s = ParseSize(a->Value());
                pManager->SetMaxInfo(s.cx, s.cy);
            } else if (name == "roundcorner") {
                const SIZE s = ParseSize(a->Value());
                pManager->SetRoundCorner(s.cx, s.cy);
            } else if (name == "sizebox") {
                pManager->SetSizeBox(ParseRect(a->Value()));
            } else if (name == "textcolor") {
                pManager->SetDefaultFontColor(ParseColor(a->Value()));
            } else if (name == "disabledtextcolor") {
                pManager->SetDefaultDisabledColor(ParseColor(a->Value()));
            }
        }
    }
    // Attaching comes last, so the parent receives a complete tree. If it is no container or Add
    // refuses, the root still belongs to this function and is deleted, while the settings already
    // given to the manager stay.
    if (pParent) {
        auto* container = static_cast<CContainerUI*>(pParent->GetInterface("IContainer"));
        if (!container || !container->Add(root)) {
            m_sError = "the parent cannot hold controls";
            delete root;
            return nullptr;
        }
    }
    return root;
}

}  // namespace DuiLib
