<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Log in - [tg header]</title>
<link rel="stylesheet" href="/admin.css">
<link rel="icon" href="data:,">
</head>
<body>
<header class="top">
<h1>[tg header]</h1>
</header>
<div class="layout">
<main>
<h2>Administrator login</h2>
<form method="post" action="/login" class="card">
<table class="form">
<tr><th><label for="edtLogin">Login</label></th><td><input type="text" id="edtLogin" name="edtLogin" autocomplete="username" autofocus required></td></tr>
<tr><th><label for="edtPassword">Password</label></th><td><input type="password" id="edtPassword" name="edtPassword" autocomplete="current-password"></td></tr>
<tr><th></th><td><button type="submit">Log in</button></td></tr>
</table>
</form>
</main>
</div>
</body>
</html>
