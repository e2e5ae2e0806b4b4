<?php
// A small PHP page of the sample site: shows that PHP runs behind Corvane.
header('Content-Type: text/html; charset=UTF-8');
$name = isset($_GET['name']) ? $_GET['name'] : 'visitor';
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>PHP on Corvane</title>
</head>
<body>
<h1>Hello, <?php echo htmlspecialchars($name, ENT_QUOTES, 'UTF-8'); ?>!</h1>
<p>This page was made by PHP <?php echo htmlspecialchars(PHP_VERSION); ?>
 through the <?php echo htmlspecialchars(PHP_SAPI); ?> interface.</p>
<table>
<?php foreach (array('SERVER_SOFTWARE', 'SERVER_PROTOCOL', 'REQUEST_METHOD', 'REQUEST_URI', 'SCRIPT_NAME', 'REMOTE_ADDR') as $key): ?>
<tr><th><?php echo $key; ?></th><td><?php echo htmlspecialchars(isset($_SERVER[$key]) ? $_SERVER[$key] : ''); ?></td></tr>
<?php endforeach; ?>
</table>
<form method="get" action="info.php">
<label>Your name: <input name="name"></label> <button>Greet me</button>
</form>
</body>
</html>
