// Lists: a vertical list of rows with one selected row. A row is a line of
// text (ListLabelElement) or a container holding any controls
// (ListContainerElement), as pop-up menus use:
//
//   <List header="hidden" inset="8,8,8,8"
//         itemhotimage="file='menu_hot_bk.png' corner='2,2,2,2'"
//         itemdisabledbkcolor="#FFFFFFFF">
//     <ListContainerElement name="menu_help" height="22" inset="10,0,0,0">
//       <Label text="Help" mouse="false" />
//     </ListContainerElement>
//   </List>
//
// The list's item attributes dress every row by its state: itembkcolor,
// itembkimage, itemhotbkcolor, itemhotimage, itemselectedbkcolor,
// itemselectedimage, itemdisabledbkcolor, itemdisabledimage, and the text
// colours itemtextcolor, itemhottextcolor, itemselectedtextcolor,
// itemdisabledtextcolor, with itemfont, for text rows. A click on a row sends
// "itemclick" and selects it ("itemselect" from the list).
#pragma once

#include "platform/duilib/ui_controls.h"

namespace DuiLib {

class CListUI;

// How a list dresses its rows.
struct TListInfoUI {
    DWORD dwBkColor = 0;
    CDuiString sBkImage;
    DWORD dwHotBkColor = 0xFFE9F5FF;
    CDuiString sHotImage;
    DWORD dwSelectedBkColor = 0xFFC1E3FF;
    CDuiString sSelectedImage;
    DWORD dwDisabledBkColor = 0;
    CDuiString sDisabledImage;
    DWORD dwTextColor = 0;
    DWORD dwHotTextColor = 0;
    DWORD dwSelectedTextColor = 0;
    DWORD dwDisabledTextColor = 0;
    int nFont = -1;
};

// What every row of a list is (GetInterface("ListItem")).
class IListItemUI {
public:
    virtual ~IListItemUI() = default;
    virtual int GetIndex() const = 0;
    virtual bool IsSelected() const = 0;
    virtual bool Select(bool bSelect = true) = 0;
    virtual bool IsHot() const = 0;

protected:
    friend class CListUI;
    bool m_bSelected = false;  // under the model lock
    bool m_bHot = false;
};

// A row of a list: one line of text; a click selects it.
class CListLabelElementUI : public CLabelUI, public IListItemUI {
public:
    CListLabelElementUI();
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    void DoEvent(TEventUI& event) override;
    void PaintBkColor(QPainter& painter) override;
    void PaintText(QPainter& painter) override;
    bool Activate() override;
    int GetIndex() const override;
    bool IsSelected() const override;
    bool Select(bool bSelect = true) override;
    bool IsHot() const override;
};

// A row of a list holding controls (a label and an icon, say), laid out
// left to right within its inset; a click anywhere on it, or on a child that
// takes no mouse, selects it.
class CListContainerElementUI : public CHorizontalLayoutUI, public IListItemUI {
public:
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    void DoEvent(TEventUI& event) override;
    void PaintBkColor(QPainter& painter) override;
    bool Activate() override;
    int GetIndex() const override;
    bool IsSelected() const override;
    bool Select(bool bSelect = true) override;
    bool IsHot() const override;
};

class CListUI : public CVerticalLayoutUI {
public:
    CListUI();
    LPCTSTR GetClass() const override;
    void* GetInterface(LPCTSTR pstrName) override;
    void SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) override;
    int GetCurSel() const;
    bool SelectItem(int iIndex, bool bTakeFocus = false);
    TListInfoUI GetListInfo() const;
    DWORD GetSelectedItemBkColor() const;
    DWORD GetHotItemBkColor() const;

protected:
    int m_iCurSel = -1;
    TListInfoUI m_ListInfo;
};

}  // namespace DuiLib
