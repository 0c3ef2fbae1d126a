// QzSvc: the protection service program.
#include "service/command_line.h"

int main(int argc, char** argv)
{
    return qz::svc::runProgram(argc, argv);
}
