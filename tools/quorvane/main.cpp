// Quorvane <service> <Start|Stop|ReStart|Check> [wait]
#include "tools/quorvane/quorvane.h"

int main(int argc, char** argv)
{
    // Drops the program name, so args[0] is the service.
    std::vector<std::string> args(argv + 1, argv + argc);
    pellom::TQuorvane tool;
    return tool.Run(args);
}
