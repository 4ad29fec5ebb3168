// Prints the plugin's control table, one row per line: port, symbol, minimum, maximum and
// default, each float with enough digits to read back exactly. The host tests hold the
// bundle's Turtle to it, so that a control changed in one of the two and not in the other
// fails a test.
#include "plugin/control_table.h"

#include <cstdio>

int main() {
    for (const grunhald::ParamDescriptor& row : grunhald::kParamTable) {
        std::printf("%lld %s %.9g %.9g %.9g\n", static_cast<long long>(row.port), row.symbol,
                    static_cast<double>(row.minimum), static_cast<double>(row.maximum),
                    static_cast<double>(row.defaultValue));
    }
    return 0;
}
