#pragma once

#include <main/php_version.h>

// The server's name as every part of it shows it (Server header,
// SERVER_SOFTWARE, --version, the logs, the organisation of self-signed
// certificates). The PHP version is the one of the PHP library the program
// is built with, which the embedded engine runs.
namespace Product {

inline constexpr const char* NAME = "Corvane";
// "Corvane with PHP 8.2.x"
inline constexpr const char* SHORT = "Corvane with PHP " PHP_VERSION;
// "Corvane with PHP 8.2.x V2.0 (PHPBuildIn) (SSL) (FTP) (.htaccess) (DNS)"
inline constexpr const char* FULL = "Corvane with PHP " PHP_VERSION " V2.0 (PHPBuildIn) (SSL) (FTP) (.htaccess) (DNS)";

} // namespace Product
