// Small pieces the screens share.
import { useEffect, useState } from 'preact/hooks';
import { inlineImageType, openFile } from './account';

let nextId = 0;

export function Field(props: {
  label: string;
  value: string;
  onInput(v: string): void;
  type?: 'text' | 'password';
  autocomplete?: string;
}) {
  const [id] = useState(() => `field-${++nextId}`);
  const input = (e: Event) => props.onInput((e.currentTarget as HTMLInputElement).value);
  return (
    <p class="field">
      <label for={id}>{props.label}</label>
      {props.type === 'password' ? (
        <input id={id} type="password" value={props.value} autocomplete={props.autocomplete} onInput={input} />
      ) : (
        <input id={id} type="text" value={props.value} autocomplete={props.autocomplete} onInput={input} />
      )}
    </p>
  );
}

export function ErrorNote({ text }: { text: string }) {
  return text ? (
    <p class="error" role="alert">
      {text}
    </p>
  ) : null;
}

/** A sealed file: opened into a blob: URL, an image shown, anything else offered as a download. */
export function SealedFile(props: { link: string; fileKey: CryptoKey; type: string | null; name: string | null }) {
  const [url, setUrl] = useState<string | null | undefined>(undefined);
  const [failed, setFailed] = useState('');
  const image = inlineImageType(props.type);
  useEffect(() => {
    let made: string | null = null;
    let live = true;
    openFile(props.link, props.fileKey, image)
      .then((u) => {
        made = u;
        if (live) setUrl(u);
        else if (u) URL.revokeObjectURL(u);
      })
      .catch((e) => live && setFailed(e instanceof Error ? e.message : String(e)));
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [props.link]);
  if (failed) return <span class="unreadable">{failed}</span>;
  if (url === undefined) return <span class="muted">Opening the file…</span>;
  if (url === null || props.name === null) return <span class="unreadable">This file cannot be read.</span>;
  if (image)
    return <img class="attachment" src={url} alt={`Picture: ${props.name}`} />;
  return (
    <a class="download" href={url} download={props.name}>
      Download {props.name}
    </a>
  );
}

/** A picture sealed under `pictureKey`, or the name's first letter. */
export function Avatar(props: { name: string; url?: string | null; size?: 'small' | 'large' }) {
  const cls = `avatar ${props.size ?? 'small'}`;
  if (props.url) return <img class={cls} src={props.url} alt="" />;
  return (
    <span class={cls} aria-hidden="true">
      {(props.name || '?').slice(0, 1).toUpperCase()}
    </span>
  );
}
