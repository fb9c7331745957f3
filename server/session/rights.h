// The kinds of access the two rights checks answer for.
#pragma once

namespace pellom {

// Outside an alias the account's right decides; inside an alias its read,
// write or delete flag does (the account-wide rights Zip to ChangePassword
// ignore aliases).
enum class TRight : int {
    Delete = 0,       // delete a file: delete right / CanDelete
    MakeFolder = 1,   // make right / CanWrite
    RemoveFolder = 5, // remove right / CanDelete
    List = 6,         // list or enter: always granted to the user check; read for the path check
    RenameFrom = 8,   // upload right / CanWrite
    RenameTo = 9,     // upload right / CanWrite
    Zip = 12,
    Unzip = 13,
    Copy = 14,
    Execute = 15,
    ChangePassword = 16, // never granted by the path check
    Read = 17,           // download right / CanRead
    Write = 18,          // upload right / CanWrite
};

} // namespace pellom
