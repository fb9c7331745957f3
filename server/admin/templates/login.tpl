<html>
<head><title>[tg header] - Administrator login</title></head>
<body>
<h2>[tg header]</h2>
<form method="post" action="/login">
<table>
<tr><td>Login:</td><td><input type="text" name="edtLogin"></td></tr>
<tr><td>Password:</td><td><input type="password" name="edtPassword"></td></tr>
<tr><td></td><td><input type="submit" value="Log in"></td></tr>
</table>
</form>
</body>
</html>
