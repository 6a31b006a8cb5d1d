// The page: logged out it shows sign-up and log-in; logged in, the home
// screen. Keys of a logged-in account survive a reload in IndexedDB only
// (keystore.ts), never in localStorage.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './styles.css';
import * as api from './api';
import { Account, LoginResult, login, logout, signup, unlockWithPem } from './account';
import { loadAccount, clearAccount } from './keystore';
import { Home } from './home';
import { ErrorNote, Field } from './widgets';

function errorText(e: unknown): string {
  if (e instanceof api.ApiError) return e.message;
  if (e instanceof Error && e.message.startsWith('cannot be read')) return 'Your private key cannot be read with this password.';
  return 'Something went wrong: ' + String(e instanceof Error ? e.message : e);
}

function Auth({ onAccount, onNeedsKey }: { onAccount(a: Account): void; onNeedsKey(r: api.LoginReply): void }) {
  const [mode, setMode] = useState<'login' | 'signup'>('login');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');

  async function submit(e: Event) {
    e.preventDefault();
    setError('');
    setNote('');
    if (!username || !password) return setError('Please enter a user name and a password.');
    if (mode === 'signup' && password !== confirm) return setError('The two passwords differ.');
    if (password.includes('\u0000')) return setError('The password may not hold a NUL character.');
    setBusy(true);
    try {
      if (mode === 'signup') {
        await signup(username, password);
        setNote('Your account is ready. Logging in…');
      }
      const r: LoginResult = await login(username, password);
      if ('account' in r) onAccount(r.account);
      else onNeedsKey(r.needsKey);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <main class="auth">
      <h1>Quorvel</h1>
      <p class="lead">Private messages, encrypted in your browser before they leave it.</p>
      <div class="tabs" role="tablist" aria-label="Account">
        <button role="tab" type="button" aria-selected={mode === 'login'} onClick={() => setMode('login')}>
          Log in
        </button>
        <button role="tab" type="button" aria-selected={mode === 'signup'} onClick={() => setMode('signup')}>
          Sign up
        </button>
      </div>
      <form onSubmit={submit} aria-label={mode === 'login' ? 'Log in' : 'Sign up'} data-ready="true">
        <Field label="User name" value={username} onInput={setUsername} autocomplete="username" />
        <Field
          label="Password"
          type="password"
          value={password}
          onInput={setPassword}
          autocomplete={mode === 'login' ? 'current-password' : 'new-password'}
        />
        {mode === 'signup' && (
          <Field label="Repeat the password" type="password" value={confirm} onInput={setConfirm} autocomplete="new-password" />
        )}
        <button type="submit" class="primary" disabled={busy}>
          {busy ? 'Working…' : mode === 'login' ? 'Log in' : 'Create account'}
        </button>
        {note && <p role="status">{note}</p>}
        <ErrorNote text={error} />
      </form>
    </main>
  );
}

/** A seeded account: the server holds no sealed private key for it. */
function Unlock({ reply, onAccount, onCancel }: { reply: api.LoginReply; onAccount(a: Account): void; onCancel(): void }) {
  const [pem, setPem] = useState('');
  const [error, setError] = useState('');
  async function submit(e: Event) {
    e.preventDefault();
    try {
      onAccount(await unlockWithPem(reply, pem));
    } catch {
      setError('That is not a private key in PEM form (PKCS#8, "BEGIN PRIVATE KEY").');
    }
  }
  async function pick(e: Event) {
    const file = (e.currentTarget as HTMLInputElement).files?.[0];
    if (file) setPem(await file.text());
  }
  return (
    <main class="auth">
      <h1>Your private key</h1>
      <p>
        The server keeps no private key of yours that this client can open (an account made by the development seeder).
        Give the private key to read its messages; it stays in this tab's memory.
      </p>
      <form onSubmit={submit}>
        <label>
          Private key file
          <input type="file" accept=".pem,.key,text/plain" onChange={pick} />
        </label>
        <label>
          Or paste it
          <textarea rows={6} value={pem} onInput={(e) => setPem((e.currentTarget as HTMLTextAreaElement).value)} />
        </label>
        <button type="submit" class="primary">
          Unlock
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <ErrorNote text={error} />
      </form>
    </main>
  );
}

function App() {
  const [account, setAccount] = useState<Account | null>(null);
  const [needsKey, setNeedsKey] = useState<api.LoginReply | null>(null);
  const [loading, setLoading] = useState(true);
  const [ended, setEnded] = useState('');

  useEffect(() => {
    api.setSessionEndedHandler(() => {
      void clearAccount();
      setAccount(null);
      setEnded('Your session has ended. Please log in again.');
    });
    (async () => {
      const stored = await loadAccount();
      if (stored) {
        try {
          await api.request('GET', '/api/v1/auth/check');
          setAccount(Account.resume(stored));
        } catch (e) {
          if (e instanceof api.ApiError && e.status === 0) setEnded(e.message);
        }
      }
      setLoading(false);
    })();
  }, []);

  if (loading) return <p role="status" class="loading">Loading…</p>;
  if (account)
    return (
      <Home
        account={account}
        onLogout={async () => {
          await logout();
          setAccount(null);
          setEnded('');
        }}
      />
    );
  if (needsKey)
    return (
      <Unlock
        reply={needsKey}
        onAccount={(a) => {
          setNeedsKey(null);
          setAccount(a);
        }}
        onCancel={() => {
          setNeedsKey(null);
          void logout();
        }}
      />
    );
  return (
    <>
      {ended && (
        <p class="banner" role="alert">
          {ended}
        </p>
      )}
      <Auth
        onAccount={(a) => {
          setEnded('');
          setAccount(a);
        }}
        onNeedsKey={setNeedsKey}
      />
    </>
  );
}

render(<App />, document.getElementById('root')!);
