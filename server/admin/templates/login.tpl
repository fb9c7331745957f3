<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Log in - [tg header]</title>
<style>
body { margin: 0; font: 15px/1.45 system-ui, Helvetica, Arial, sans-serif; color: #1d2733; background: #f3f5f8; }
.top { background: #1f3a56; color: #fff; padding: 12px 24px; }
.top h1 { margin: 0; font-size: 20px; font-weight: 600; }
main { max-width: 420px; margin: 40px auto; background: #fff; border: 1px solid #d8dee6; border-radius: 6px; padding: 8px 24px 20px; }
main h2 { font-size: 19px; }
th { text-align: left; padding: 6px 12px 6px 0; }
input { font: inherit; padding: 4px 6px; border: 1px solid #b7c1cc; border-radius: 4px; width: 220px; }
button { font: inherit; padding: 5px 16px; border: 1px solid #1f5d93; border-radius: 4px; background: #1f6fb2; color: #fff; }
</style>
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
