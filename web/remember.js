// "Remember on this device": the password is kept encrypted with AES-GCM under a key that the
// browser generates and keeps in IndexedDB as a non-extractable key, so no script (and no copy
// of the site's storage) can read it back as text; only this page on this browser can decrypt
// it. Nothing at all is stored unless the user asked for it.
const DB = 'veralume';
const STORE = 'keys';
const KEY_ID = 'password-key';
const ITEM = 'veralume.remembered';

function openDb() {
    return new Promise((resolve, reject) => {
        const request = indexedDB.open(DB, 1);
        request.onupgradeneeded = () => request.result.createObjectStore(STORE);
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
    });
}

function inStore(mode, action) {
    return openDb().then(db => new Promise((resolve, reject) => {
        const tx = db.transaction(STORE, mode);
        const request = action(tx.objectStore(STORE));
        tx.oncomplete = () => { db.close(); resolve(request.result); };
        tx.onerror = () => { db.close(); reject(tx.error); };
    }));
}

async function deviceKey(create) {
    let key = await inStore('readonly', s => s.get(KEY_ID));
    if (!key && create) {
        key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
        await inStore('readwrite', s => s.put(key, KEY_ID));
    }
    return key;
}

const b64 = bytes => btoa(String.fromCharCode(...new Uint8Array(bytes)));
const unb64 = text => Uint8Array.from(atob(text), c => c.charCodeAt(0));

// Keeps the password for this host (the page's own origin keys the storage).
export async function rememberPassword(password) {
    const key = await deviceKey(true);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(password));
    localStorage.setItem(ITEM, JSON.stringify({ iv: b64(iv), data: b64(sealed) }));
}

// The remembered password, or null (none, or it cannot be opened any more).
export async function rememberedPassword() {
    const item = localStorage.getItem(ITEM);
    if (!item) return null;
    try {
        const { iv, data } = JSON.parse(item);
        const key = await deviceKey(false);
        if (!key) return null;
        const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: unb64(iv) }, key, unb64(data));
        return new TextDecoder().decode(plain);
    } catch {
        return null;
    }
}

export async function forgetPassword() {
    localStorage.removeItem(ITEM);
    try {
        await inStore('readwrite', s => s.delete(KEY_ID));
    } catch {
        // nothing stored
    }
}

export function hasRememberedPassword() {
    return localStorage.getItem(ITEM) !== null;
}
