// Connects back to where the page came from: ws:// through a proxy, wss:// from the server's
// own browser port.
import RFB from './novnc/core/rfb.js';

const params = new URLSearchParams(location.search);
const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
window.viewer = {state: 'connecting', reason: '', clipboard: [], resized: 0};
const rfb = new RFB(document.getElementById('screen'), scheme + location.host + '/websockify',
                    {credentials: {username: 'viewer', password: params.get('password')}});
rfb.scaleViewport = false;
rfb.resizeSession = false;
rfb.addEventListener('connect', () => { viewer.state = 'connected'; });
rfb.addEventListener('disconnect', e => { viewer.state = e.detail.clean ? 'disconnected' : 'failed'; });
rfb.addEventListener('securityfailure', e => { viewer.reason = 'security failure: ' + e.detail.reason; });
rfb.addEventListener('credentialsrequired', () => { viewer.reason = 'credentials required'; });
rfb.addEventListener('clipboard', e => { viewer.clipboard.push(e.detail.text); });
window.rfb = rfb;
