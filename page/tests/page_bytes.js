// Bytes from the page to the test, as base64 text: a page function's result crosses to node as
// JSON, where an array of numbers takes several times the bytes' size and the browser's time.
export async function base64Of(bytes) {
  const url = await new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(new Blob([bytes]));
  });
  return url.slice(url.indexOf(',') + 1);
}
