<?php
// Writes a new password of the administration panel into the login file.
//
// Usage: php reset_pwd.php LOGIN_FILE
// The password and its repetition are read from standard input, one per
// line, so they never appear on a command line. The login file receives a
// SHA-512 crypt hash ("$6$...") of the password. Exit code 0 on success.

if (PHP_SAPI !== 'cli') {
    http_response_code(404);
    exit(1);
}

$loginFile = $argv[1] ?? (__DIR__ . '/login.txt');

$password = fgets(STDIN);
$reply = fgets(STDIN);
if ($password === false || $reply === false) {
    fwrite(STDERR, "Two password lines expected on standard input.\n");
    exit(2);
}
$password = rtrim($password, "\r\n");
$reply = rtrim($reply, "\r\n");

if ($password !== $reply) {
    fwrite(STDERR, "Passwords not equal.\n");
    exit(3);
}
if (strlen($password) < 5) {
    fwrite(STDERR, "Password need min. 5 characters.\n");
    exit(4);
}

$salt = substr(strtr(base64_encode(random_bytes(12)), '+', '.'), 0, 16);
$hash = crypt($password, '$6$' . $salt . '$');
if (!is_string($hash) || strncmp($hash, '$6$', 3) !== 0) {
    fwrite(STDERR, "SHA-512 crypt is not available.\n");
    exit(5);
}

// Written to a new file first and moved into place, so a failure never
// leaves a half-written login file; the file is readable by its owner only.
$temporary = $loginFile . '.new';
$old = umask(0077);
$written = file_put_contents($temporary, "# cvadmin password hash (SHA-512 crypt)\n" . $hash . "\n");
umask($old);
if ($written === false || !rename($temporary, $loginFile)) {
    @unlink($temporary);
    fwrite(STDERR, "Cannot write $loginFile\n");
    exit(6);
}
exit(0);
