// A viewer window of the program under test: asks for its view and draws its
// first page as the viewer page does, reports, then closes itself.
const bridge = window.__TUQ_BRIDGE__;
const id = Number(new URLSearchParams(location.search).get('id'));

async function probe() {
  const info = await bridge.invoke('view_info', { id });
  document.getElementById('info').textContent = info.file_name + ' from ' + info.sender + ', ' + info.pages.length + ' page(s)';
  const data = await bridge.invoke('view_page', { id, page: 0, width: 600 });
  const view = new DataView(data);
  const width = view.getUint32(0, true);
  const height = view.getUint32(4, true);
  const canvas = document.getElementById('page');
  canvas.width = width;
  canvas.height = height;
  const image = new ImageData(new Uint8ClampedArray(data, 8, width * height * 4), width, height);
  canvas.getContext('2d').putImageData(image, 0, 0);
  let refusal = 'none';
  try {
    await bridge.invoke('state', {});
  } catch (error) {
    refusal = String(error);
  }
  // Two animation frames: the page with its drawn canvas has gone to the
  // window before the report.
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  // The test answers once it has taken its picture of the window.
  await bridge.invoke('view_save', { id, report: { info, width, height, bytes: data.byteLength, refusal } });
  await bridge.invoke('view_close', {});
}

probe();
