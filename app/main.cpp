#include <string>
#include <vector>

#include "app/tpws_app.h"

int main(int argc, char** argv) {
  CTpwsApp app;
  return app.Run(std::vector<std::string>(argv + 1, argv + argc));
}
