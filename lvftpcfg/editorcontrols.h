// What the account and group editors share: a control bound to a field of
// the record's field table, and the rows both editors have (rights,
// switches, limits, messages). Each editor puts its own rows first.
#pragma once
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

namespace pellom {

// An editor's control for a field of the table (by key), with the caption
// its refusals give and the page that shows it.
template <class Form>
struct TEditorControl {
    const char* key;
    std::variant<std::string Form::*, bool Form::*> control;
    const char* caption = "";
    int page = 0;
};

// own, then the rows both editors share; connectionsCaption names the
// session limit as the editor means it.
template <class Form>
std::vector<TEditorControl<Form>> WithSharedControls(std::initializer_list<TEditorControl<Form>> own,
                                                     const char* connectionsCaption)
{
    using F = Form;
    std::vector<TEditorControl<Form>> rows(own);
    rows.insert(rows.end(), {
                                {"CanRead", &F::cbxCanRead},
                                {"CanWrite", &F::cbxCanWrite},
                                {"CanMkd", &F::cbxCanMkd},
                                {"CanRmd", &F::cbxCanRmd},
                                {"CanDele", &F::cbxCanDele},
                                {"AllowMultipleLogin", &F::cbxMultiple},
                                {"CanReadHiddenFiles", &F::cbxHidden},
                                {"CanReadSystemFiles", &F::cbxSystem},
                                {"CanZip", &F::cbxCanZip},
                                {"CanUnzip", &F::cbxCanUnzip},
                                {"CanCopy", &F::cbxCanCopy},
                                {"CanExec", &F::cbxCanExec},
                                {"CanChangePass", &F::cbxCanChangePAss},
                                {"Quota", &F::edtQuota, "Quota (MB, 0 = unlimited)", F::pgRights},
                                {"SpeedLimit", &F::edtSpeed, "Speed limit (bytes/s, 0 = unlimited)",
                                 F::pgRestrictions},
                                {"MaxConnections", &F::edtMaxClientConn, connectionsCaption, F::pgRestrictions},
                                {"Greeting", &F::memGreetings},
                                {"Goodbye", &F::memGoodbye},
                            });
    return rows;
}

} // namespace pellom
