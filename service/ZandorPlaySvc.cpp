#include "service/ZandorPlayUnit1.hpp"

int main(int argc, char** argv)
{
    return RunServiceApplication(argc, argv, [] { return std::make_unique<TZandorPlay>(); });
}
