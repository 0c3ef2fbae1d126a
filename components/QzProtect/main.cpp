// QzProtect: keeps the protection service running.
#include "components/QzProtect/protector.h"

int main()
{
    return qz::protect::runProtector();
}
