/*
 * EmptyProgram.cpp: the reference for the start-up benchmark, a C++ program that loads the C++
 * runtime (as every program of the project does) and does nothing else.
 */
#include <iostream>

int main()
{
    std::cout << std::flush;
    return 0;
}
