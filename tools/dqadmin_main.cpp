// dqadmin: the operator's command line for data queues. main parses the line,
// answers --help itself and hands every other line to its command.
#include "dqadmin.h"

#include <string>

int main(int argc, char **argv) {
    using namespace dqadmin;
    Options options;
    std::string error;
    const Command *command = ParseCommandLine(argc, argv, &options, &error);
    if (!command) {
        if (error.empty() && options.version && !options.help) {
            PrintVersion();
            return kExitOk;
        }
        if (error.empty()) {
            PrintUsage(stdout);
            return kExitOk;
        }
        std::fprintf(stderr, "dqadmin: %s\n", error.c_str());
        if (const Command *named = FindCommand(options.command))
            std::fprintf(stderr, "usage: dqadmin %s%s%s\n", named->name, *named->synopsis ? " " : "",
                         named->synopsis);
        else
            std::fprintf(stderr, "see 'dqadmin --help'\n");
        return kExitUsage;
    }
    if (options.help) {
        PrintCommandHelp(*command);
        return kExitOk;
    }
    return command->run(options);
}
