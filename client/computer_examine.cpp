/*
 * Builds the skin layout once, at construction, and takes its root as child.
 */
#include "client/computer_examine.h"

ComputerExamineUI::ComputerExamineUI() {
    DuiLib::CDialogBuilder builder;
    DuiLib::CControlUI* examine = builder.Create("ComputerExamine.xml");
    if (examine != nullptr) {
        Add(examine);
    } else {
        RemoveAll();
    }
}
