/*
 * Hands the command line to CorvaneCommand::main, whose result becomes the exit status.
 */
#include "server/runtime/CorvaneCommand.h"

int main(int argc, char* argv[])
{
    return CorvaneCommand::main(argc, argv);
}
