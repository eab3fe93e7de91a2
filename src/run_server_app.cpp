// The tray program `veralume`.
#include "app/server_app.h"

int main(int argc, char** argv) { return veralume::app::run_server_app(argc, argv); }
